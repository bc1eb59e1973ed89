#include "orvoctl_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "OrvoMotionApi.h"

namespace orvoctl {

namespace {

using Clock = std::chrono::steady_clock;

// A line that never falls quiet for a whole time-out is not one to send on; this many replies
// dropped while settling means that.
constexpr int kSettleReplies = 256;

// What --hex shows as the frame taken when none was.
constexpr unsigned char kNoFrame[9] = {};

}  // namespace

Link::Link(int port, int timeoutMs, std::string device, int baud, Console& console)
    : m_port(port), m_timeoutMs(timeoutMs), m_device(std::move(device)), m_baud(baud), m_console(console) {}

void Link::SetTimeoutMs(int timeoutMs) {
    m_timeoutMs = timeoutMs;
    ORVOTech_QDRV_SetTimeout(m_port, m_timeoutMs);
}

std::string Link::Describe() const {
    return m_device + " at " + std::to_string(m_baud) + " baud, " + std::to_string(m_timeoutMs) +
           " ms time-out";
}

void Link::Drop(const unsigned char* frame) {
    ++m_dropped;
    if (m_console.Hex()) m_console.Message("dropped " + HexBytes(frame, 9) + " (answers another command)");
}

bool Link::Settle() {
    ORVOTech_QDRV_SetTimeout(m_port, m_timeoutMs);
    bool quiet = false;
    for (int taken = 0; taken < kSettleReplies && !quiet; ++taken) {
        unsigned char module = 0, cmd = 0;
        int value = 0;
        quiet = ORVOTech_QDRV_WaitAndGetReply3(m_port, module, cmd, value) == ORVO_TIMEOUT;
        if (!quiet) Drop(ORVOTech_QDRV_GetRecvPacket(m_port));
    }
    if (!quiet) return false;
    // Bytes of a frame cut short stay in the port's buffer and would shift every later frame; now
    // that nothing more is coming, a reopen drops them.
    if (m_reopen) {
        ORVOTech_QDRV_CloseComm(m_port);
        if (ORVOTech_QDRV_OpenComm(m_port, m_baud) != 1) return false;
        ORVOTech_QDRV_SetTimeout(m_port, m_timeoutMs);
    }
    ORVOTech_QDRV_EmptyQueue(m_port);
    m_unsettled = false;
    m_stale = false;
    m_garbled = false;
    m_reopen = false;
    m_unanswered.clear();
    return true;
}

bool Link::Reopen() {
    ORVOTech_QDRV_CloseComm(m_port);
    if (ORVOTech_QDRV_OpenComm(m_port, m_baud) != 1) return false;
    ORVOTech_QDRV_SetTimeout(m_port, m_timeoutMs);
    // Whatever was under way on the old line may still answer on the new one.
    m_unsettled = true;
    m_stale = true;
    m_garbled = false;
    m_reopen = false;
    m_unanswered.clear();
    return true;
}

int Link::Send(const std::function<int()>& send, unsigned char sent[9], bool settle) {
    // Replies queued with no command outstanding answer none of this one's: a stranger talks.
    if (ORVOTech_QDRV_GetQueueCount(m_port) > 0) {
        m_dropped += ORVOTech_QDRV_GetQueueCount(m_port);
        m_unsettled = true;
        m_garbled = true;
    }
    if (settle && m_unsettled && !Settle()) return ORVO_NOT_OPEN;
    ORVOTech_QDRV_EmptyQueue(m_port);
    const int result = send();
    if (result == ORVO_SUCCESS) std::memcpy(sent, ORVOTech_QDRV_GetSendPacket(m_port), 9);
    return result;
}

int Link::Await(unsigned char module, unsigned char cmd, bool version, int& value) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    int result = ORVO_TIMEOUT;
    bool versionText = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // The wait for one reply is the rest of this command's time-out, not a new one.
        ORVOTech_QDRV_SetTimeout(m_port, static_cast<int>(left));
        unsigned char fromModule = 0, answered = 0;
        int taken = 0;
        result = ORVOTech_QDRV_WaitAndGetReply3(m_port, fromModule, answered, taken);
        if (result == ORVO_TIMEOUT) break;
        const bool ours = fromModule == module && answered == cmd;
        // A version reply carries text where id, status and command would be, so it has no
        // checksum to speak of: it is the first garbled frame, or one that looks like ours.
        if (ours || (version && result == ORVO_BAD_CHECKSUM)) {
            versionText = version && result == ORVO_BAD_CHECKSUM;
            value = taken;
            break;
        }
        Drop(ORVOTech_QDRV_GetRecvPacket(m_port));
        // A reply to no command of this one: more of it may follow.
        m_unsettled = true;
        m_garbled = true;
        result = ORVO_TIMEOUT;
    }
    ORVOTech_QDRV_SetTimeout(m_port, m_timeoutMs);
    // The garbled frame was the version text asked for: nothing is left to settle for it.
    if (versionText) return ORVO_SUCCESS;
    // A reply that did not come, or came garbled, may still be on its way or half read.
    if (result == ORVO_TIMEOUT || result == ORVO_BAD_CHECKSUM) {
        m_unsettled = true;
        m_reopen = true;
        if (result == ORVO_BAD_CHECKSUM) {
            m_garbled = true;
            ++m_garbledCount;
        }
        m_unanswered.insert(module);
    }
    return result;
}

int Link::Exchange(const std::function<int()>& send, int& value) {
    unsigned char sent[9] = {};
    int result = Send(send, sent, true);
    if (result == ORVO_SUCCESS) result = Await(sent[0], sent[1], false, value);
    if (result != ORVO_OUT_OF_RANGE && result != ORVO_NOT_OPEN)
        m_console.Frames(sent, result == ORVO_TIMEOUT ? kNoFrame : ORVOTech_QDRV_GetRecvPacket(m_port));
    return result;
}

int Link::Probe(unsigned char module, const std::function<int()>& send, int& value) {
    unsigned char sent[9] = {};
    // A late reply from another module cannot pass for this one's: no need to wait for it.
    int result = Send(send, sent, m_stale || m_garbled || m_unanswered.count(module) != 0);
    if (result == ORVO_SUCCESS) result = Await(sent[0], sent[1], false, value);
    if (result != ORVO_OUT_OF_RANGE && result != ORVO_NOT_OPEN)
        m_console.Frames(sent, result == ORVO_TIMEOUT ? kNoFrame : ORVOTech_QDRV_GetRecvPacket(m_port));
    return result;
}

int Link::Version(unsigned char module, std::string& text) {
    unsigned char sent[9] = {};
    int value = 0;
    int result = Send([&] { return ORVOTech_QDRV_SendCommand(m_port, module, 136, 0, 0, 0); }, sent, true);
    if (result == ORVO_SUCCESS) result = Await(module, 136, true, value);
    text.clear();
    if (result == ORVO_SUCCESS) {
        const unsigned char* frame = ORVOTech_QDRV_GetRecvPacket(m_port);
        const auto* begin = reinterpret_cast<const char*>(frame + 1);
        text.assign(begin, std::find(begin, begin + 8, '\0'));
    }
    if (result != ORVO_NOT_OPEN)
        m_console.Frames(sent, result == ORVO_TIMEOUT ? kNoFrame : ORVOTech_QDRV_GetRecvPacket(m_port));
    return result;
}

}  // namespace orvoctl
