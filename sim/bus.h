// A bus of simulated modules: cuts the host's byte stream into command frames, lets the addressed
// module answer, applies the faults armed for it and queues the reply bytes until they are due.
// Free of any device: a test feeds bytes with receive() and collects what takeDue() hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/frame_codec.h"
#include "sim/module_model.h"

namespace orvo::sim {

// Monotonic microseconds; injectable so that tests can drive the motion model without waiting.
using Clock = std::function<std::int64_t()>;
std::int64_t steadyMicroseconds();

// Misbehaviour armed for one module, applied to its replies on the way out.
struct ModuleFaults {
    bool silent = false;
    int lateMs = 0;
    bool badChecksum = false;
    std::uint8_t fromId = 0;              // 0: the module's own id
    std::optional<std::uint8_t> status;   // replaces the status byte
    std::vector<std::size_t> pieceSizes;  // empty: the reply goes out whole
    int pieceGapMs = 0;
    std::vector<std::uint8_t> stray;  // written just before the next reply, once
};

struct BusTiming {
    bool baudTiming = false;         // hold replies for the wire time of request and reply
    int replyDelayMs = 0;            // the module's own turnaround
    std::function<long()> baudRate;  // the line's current speed in bits per second
};

// What the bus threw away, for a person asking why a module stays silent.
struct LineCounters {
    std::uint64_t bytesDiscarded = 0;    // partial frames dropped, bytes at a wrong baud rate
    std::uint64_t badChecksums = 0;      // whole frames whose checksum is wrong
    std::uint64_t wrongRateBytes = 0;    // of bytesDiscarded: sent at another rate than --baud's
    std::uint64_t exclusiveCleared = 0;  // exclusive flags a dead client left, cleared
};

// Real modules frame by pauses: a partial frame is dropped once the line has been quiet for three
// character times, and a terminal's scheduling is given at least this long.
constexpr std::int64_t kMinimumFrameGapUs = 5000;

class SimBus {
  public:
    explicit SimBus(const std::vector<std::uint8_t>& ids, Clock clock = steadyMicroseconds);

    void setTiming(BusTiming timing) { m_timing = std::move(timing); }
    void setTrace(std::function<void(const std::string&)> sink) { m_trace = std::move(sink); }

    // Takes bytes from the host; each whole frame is carried out at once and its reply queued.
    void receive(const std::uint8_t* data, std::size_t size);
    // Bytes whose time has come, in the order in which they must reach the host.
    std::vector<std::uint8_t> takeDue();
    std::optional<std::int64_t> nextDueUs() const;
    // Queues bytes to go out now, ahead of nothing that is already due.
    void sendNow(std::vector<std::uint8_t> bytes, std::string traceNote);

    ModuleModel* module(std::uint8_t id);
    ModuleFaults* faults(std::uint8_t id);
    void clearFaults();
    // Every module as it was when the bus was made, no faults, nothing queued, counters at zero:
    // a fresh simulator on the same line, for test programs that cannot start one per test.
    void restart();
    // Drops the bytes of an incomplete frame; returns how many there were.
    std::size_t dropPartialFrame();
    // Frames by pauses, as the modules do: bytes of a frame not finished when the line has been
    // quiet this long are dropped before the next byte. By default three character times at the
    // line's speed, at least kMinimumFrameGapUs; 0 keeps them for ever.
    void setFrameGapUs(std::int64_t gapUs) { m_frameGapUs = gapUs; }
    void setFrameGapAuto() { m_frameGapUs.reset(); }
    std::int64_t frameGapUs() const;
    // Answers only bytes sent at this rate (0: any), as a module set to one rate does: bytes at
    // another are noise to it, and are counted as discarded.
    void setAnswerRate(long bitsPerSecond) { m_answerRate = bitsPerSecond; }
    const LineCounters& counters() const { return m_counters; }
    void setExclusiveCleared(std::uint64_t count) { m_counters.exclusiveCleared = count; }

    std::uint64_t framesReceived() const { return m_framesReceived; }
    const std::optional<FrameBytes>& lastFrame() const { return m_lastFrame; }
    // Frames received since the last call, oldest first; the record starts anew.
    std::vector<FrameBytes> takeHistory() { return std::exchange(m_history, {}); }
    std::int64_t now() const { return m_clock(); }

  private:
    struct Station {
        std::unique_ptr<ModuleModel> model;
        ModuleFaults faults;
        std::int64_t busyUntilUs = 0;  // replies of one module leave in order
    };
    struct PendingWrite {
        std::vector<std::uint8_t> bytes;
        std::string traceNote;  // empty for the later pieces of a split reply
    };

    void answer(const FrameBytes& frame);
    void queueReply(Station& station, FrameBytes bytes, std::string traceNote, std::int64_t dueUs);
    std::int64_t replyDelayUs(const Station& station) const;
    void trace(const std::string& text) const;

    Clock m_clock;
    std::int64_t m_startUs;
    BusTiming m_timing;
    std::function<void(const std::string&)> m_trace;
    std::map<std::uint8_t, Station> m_stations;
    std::multimap<std::int64_t, PendingWrite> m_outbox;  // equal times keep their order of insertion
    std::vector<std::uint8_t> m_partial;
    std::optional<std::int64_t> m_frameGapUs;  // none: from the line's speed
    long m_answerRate = 0;
    LineCounters m_counters;
    std::int64_t m_lastByteUs = 0;
    std::uint64_t m_framesReceived = 0;
    std::optional<FrameBytes> m_lastFrame;
    std::vector<FrameBytes> m_history;  // bounded, so a long session does not grow without end
};

}  // namespace orvo::sim
