// One port as orvoctl talks to it: one command outstanding at a time, and a reply taken only when
// it belongs to that command.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "orvoctl_output.h"

namespace orvoctl {

// The library pairs nothing: it hands out the oldest queued reply, whichever command it answers.
// A Link empties the queue before each command and takes only the reply whose module id and
// command byte are those of the frame sent (others are dropped and the wait goes on to its
// deadline). When the line needs it (after a time-out, a garbled reply, a reply to no command of
// this one, or when an earlier orvoctl left it so) it waits for the line to be quiet for a whole
// time-out before the next command, so that a late reply arrives and is dropped then. Replies of
// one module to one command look alike on the wire (a parameter query's reply does not carry the
// parameter's number): that settling is what keeps them apart. A quiet line is never settled, so
// a single command costs one round trip.
class Link {
  public:
    Link(int port, int timeoutMs, std::string device, int baud, Console& console);

    // Sends through send (an unwaited library function: 100 sent, -1 not sent, -4 refused) and
    // waits for the reply: its status (100 success), 1 bad checksum, -3 none of its own within the
    // time-out, or send's own failure. value receives the reply's value.
    int Exchange(const std::function<int()>& send, int& value);
    // As Exchange, for a command to module that answers nothing else meanwhile (scan's probes):
    // the line is settled first only when an earlier command to that module went unanswered, so
    // that a scan pays one time-out, not two, per silent id.
    int Probe(unsigned char module, const std::function<int()>& send, int& value);
    // Command 136: the version text in bytes 1 to 8 of the reply instead of a status and a value.
    int Version(unsigned char module, std::string& text);

    // Closes the port and opens it again, as after a hang-up; the line is settled before the next
    // command. False when it did not open (errno says why).
    bool Reopen();

    int Port() const { return m_port; }
    const std::string& Device() const { return m_device; }
    void SetDevice(std::string device) { m_device = std::move(device); }
    int TimeoutMs() const { return m_timeoutMs; }
    void SetTimeoutMs(int timeoutMs);
    // "/dev/ttyUSB0 at 9600 baud, 100 ms time-out", for messages about missing replies.
    std::string Describe() const;
    // Replies taken off the line that answered some other command.
    int Dropped() const { return m_dropped; }
    // Replies that came with a bad checksum.
    int Garbled() const { return m_garbledCount; }
    // Whether the next command would wait for the line to fall quiet first; MarkUnsettled makes it
    // so (an earlier program on the line left it unsettled).
    bool Unsettled() const { return m_unsettled; }
    void MarkUnsettled() {
        m_unsettled = true;
        m_stale = true;
    }
    // Settles the line now when it needs it, counting what comes meanwhile; false as Settle.
    bool SettleNow() { return !m_unsettled || Settle(); }

  private:
    int Send(const std::function<int()>& send, unsigned char sent[9], bool settle);
    // Takes replies until one of module and cmd is found or the deadline passes; the frame taken
    // stays in the library's receive packet.
    int Await(unsigned char module, unsigned char cmd, bool version, int& value);
    // Waits until no reply has come for a whole time-out, reopens the port after a failure, and
    // empties the queue; false when the line never fell quiet or the port did not reopen.
    bool Settle();
    void Drop(const unsigned char* frame);

    int m_port;
    int m_timeoutMs;
    std::string m_device;
    int m_baud;
    Console& m_console;
    bool m_unsettled = false;
    bool m_stale = false;    // the line may carry replies to commands sent before this Link
    bool m_garbled = false;  // a reply with a bad checksum, or to no command of ours, since then
    bool m_reopen = false;   // a failure since the last settling
    std::set<unsigned char> m_unanswered;  // modules whose command timed out since then
    int m_dropped = 0;
    int m_garbledCount = 0;
};

}  // namespace orvoctl
