#include "Bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Log.h"

namespace orvod {

namespace {

// The question a late reply is told from: a presence query, answered with the module's own id.
// A late reply to any command of the same kind could carry that value too, so an exchange of that
// command is never settled this way.
constexpr uint8_t kCmdPresence = frames::IsModuleAlive(0, 0)[1];

// The kind of motion a command starts, if it starts one (StartsMotion's commands).
std::optional<MotionKind> MotionStarted(const Frame& command) {
    switch (command[1]) {
        case kCmdRotateRight:
        case kCmdRotateLeft:
            return MotionKind::Rotation;
        case kCmdMove:
            return MotionKind::Move;
        case kCmdRefSearch:
            if (command[2] == kTypeRefSearchStart) return MotionKind::Search;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

struct DepartedRow {
    Departed policy;
    const char* name;
};
constexpr DepartedRow kDepartedRows[] = {
    {Departed::Stop, "stop"}, {Departed::StopAll, "stop-all"}, {Departed::Leave, "leave"}};

// Reply byte 0 is free; modules put the host's address there.
constexpr uint8_t kReplyAddress = 2;

// The reply as the line carried it. The library's copy of the last frame taken is one for every
// port, so with buses served in parallel it may hold another bus's frame: the frame is rebuilt
// from the fields the take handed out instead, which is the same frame to every reader of it.
Frame ReplyFrame(int nStatus, uint8_t nModuleId, uint8_t nCmd, int32_t nValue) {
    // Bytes 0 to 3 of a reply: the address, the module's id, the status and the command answered.
    return MakeFrame(kReplyAddress, nModuleId, static_cast<uint8_t>(nStatus), nCmd, nValue);
}

// A reply whose checksum was wrong: its fields are unknown, and a reader must see it as wrong too.
Frame CorruptReply(const Frame& command) {
    Frame reply = ReplyFrame(0, command[0], command[1], 0);
    reply[8] = static_cast<uint8_t>(~reply[8]);
    return reply;
}

// GetFirmwareVersion hands out a buffer shared by every port: one version read at a time.
std::mutex g_versionLock;

}  // namespace

std::string FrameHex(const Frame& frame) {
    std::string hex;
    for (size_t i = 0; i < frame.size(); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", frame[i]);
        if (i) hex += ' ';
        hex += byte;
    }
    return hex;
}

const char* DepartedName(Departed policy) {
    for (const DepartedRow& row : kDepartedRows)
        if (row.policy == policy) return row.name;
    return "?";
}

bool ParseDeparted(const std::string& text, Departed& policy) {
    for (const DepartedRow& row : kDepartedRows) {
        if (text == row.name) {
            policy = row.policy;
            return true;
        }
    }
    return false;
}

const char* MotionKindName(MotionKind kind) {
    switch (kind) {
        case MotionKind::Rotation:
            return "rotation";
        case MotionKind::Move:
            return "move";
        case MotionKind::Search:
            return "search";
    }
    return "?";
}

std::string DepartedChoices() {
    std::string text;
    const size_t count = sizeof kDepartedRows / sizeof kDepartedRows[0];
    for (size_t i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + kDepartedRows[i].name;
    return text;
}

const char* BusStateName(BusState state) {
    switch (state) {
        case BusState::Up:
            return "up";
        case BusState::Down:
            return "down";
        case BusState::Reopening:
            return "reopening";
    }
    return "?";
}

void Bus::MapDevice() const {
    if (m_config.device.empty()) return;
    std::string name = "ORVO_COM" + std::to_string(m_config.nPortNum);
    setenv(name.c_str(), m_config.device.c_str(), 1);
}

bool Bus::Open(std::string& error) {
    if (ORVOTech_QDRV_OpenComm(m_config.nPortNum, m_config.nBaud) != 1) {
        error = "cannot open COM" + std::to_string(m_config.nPortNum) +
                (m_config.device.empty() ? std::string() : " (" + m_config.device + ")") +
                ": missing, or held by another program";
        return false;
    }
    ORVOTech_QDRV_SetTimeout(m_config.nPortNum, static_cast<int>(m_nTimeoutMs));
    return true;
}

void Bus::Close() {
    ORVOTech_QDRV_CloseComm(m_config.nPortNum);
}

void Bus::SetState(BusState state) {
    if (m_state.load() == state) return;
    m_state.store(state, std::memory_order_release);
    if (onState) onState(m_config.nPortNum, state);
}

void Bus::Lost(const char* what) {
    Close();
    m_lostAt = Clock::now();
    m_backOff = std::chrono::milliseconds(200);
    m_nextTry = m_lostAt + m_backOff;
    m_owed.clear();
    LogAt(LogLevel::error) << "COM" << m_config.nPortNum << ": " << what << "; the bus is down, reopening "
                           << (m_config.device.empty() ? std::string("it") : m_config.device);
    SetState(BusState::Down);
}

std::optional<Bus::Clock::time_point> Bus::Maintain() {
    if (State() == BusState::Up) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (now < m_nextTry) return m_nextTry;
    SetState(BusState::Reopening);
    std::string error;
    if (Open(error)) {
        ++m_nReopens;
        const double seconds = std::chrono::duration<double>(now - m_lostAt).count();
        LogAt(LogLevel::notice) << "COM" << m_config.nPortNum << ": reopened after " << seconds
                                << " s; the bus is up";
        SetState(BusState::Up);
        return std::nullopt;
    }
    m_backOff = std::min<std::chrono::milliseconds>(m_backOff * 2, std::chrono::seconds(5));
    m_nextTry = Clock::now() + m_backOff;
    return m_nextTry;
}

ExchangeResult Bus::Exchange(const Frame& command, const std::string& client) {
    ExchangeResult result;
    const int port = m_config.nPortNum;
    if (State() != BusState::Up) {
        result.nResult = kResultBusDown;
        if (onTraffic) onTraffic({port, client, command, result});
        return result;
    }
    DrainQueue();
    const Clock::time_point started = Clock::now();
    auto elapsed = [started] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    if (command[1] == frames::kCmdFirmwareVersion) {
        std::lock_guard<std::mutex> lock(g_versionLock);
        const unsigned char* text = ORVOTech_QDRV_GetFirmwareVersion(port, command[0]);
        if (text[0] != 0) {
            Frame reply{};
            reply[0] = kReplyAddress;
            for (int i = 0; i < 8; ++i) reply[static_cast<size_t>(i) + 1] = text[i];
            result.nResult = ChecksumOk(reply) ? int{reply[2]} : int{ORVO_BAD_CHECKSUM};
            result.reply = reply;
        } else if (!ORVOTech_QDRV_IsPortOpen(port)) {
            result.nResult = ORVO_NOT_OPEN;
        }
        // The version reply names no module, so a late one cannot be told from another's: no
        // reply is owed for it.
    } else {
        int sent = ORVOTech_QDRV_SendCommand(port, command[0], command[1], command[2], command[3],
                                             FrameValue(command));
        if (sent != ORVO_SUCCESS) {
            result.nResult = sent;
            if (sent == ORVO_NOT_OPEN) {
                if (onTraffic) onTraffic({port, client, command, result, 0});
                Lost("write failed (device gone?)");
                result.nResult = kResultBusDown;
                return result;
            }
        } else {
            NoteMotion(command, client);
            // Every wait is the process-wide time-out, which every bus sets alike; a reply that
            // comes after this exchange's own deadline, behind a stray one, is late all the same.
            const auto deadline = Clock::now() + std::chrono::milliseconds(m_nTimeoutMs);
            bool tookOwed = false;
            for (bool strayed = false;; strayed = true) {
                unsigned char id = 0, cmd = 0, type = 0;
                int value = 0;
                int code = ORVOTech_QDRV_WaitAndGetReply4(port, id, cmd, value, type);
                if (code == ORVO_TIMEOUT) break;
                if (strayed && Clock::now() > deadline) {
                    ++m_nStrayReplies;
                    break;
                }
                if (code == ORVO_BAD_CHECKSUM) {
                    // Its fields cannot be trusted: hand it on as the line would.
                    result.nResult = code;
                    result.reply = CorruptReply(command);
                    break;
                }
                const bool answers = id == command[0] && cmd == command[1];
                if (SettlesOwed(id, cmd)) {
                    tookOwed = tookOwed || id == command[0];
                    ++m_nStrayReplies;
                    if (Clock::now() >= deadline) break;
                    continue;
                }
                if (!answers) {
                    ++m_nStrayReplies;
                    if (Clock::now() >= deadline) break;
                    continue;
                }
                // No owed command could draw this reply: it is this exchange's own, so the replies
                // owed before it are never coming.
                m_owed.erase(id);
                result.nResult = code;
                result.reply = ReplyFrame(code, id, cmd, value);
                break;
            }
            if (!result.reply) {
                OweReply(command);
                // The one reply from the module in this exchange was taken for the late one owed,
                // and then this exchange timed out: either that reply was late and this one's is
                // still to come, or the owed one is lost (the module missed that command) and the
                // reply taken was this exchange's own. The next exchange could not tell either, and
                // would lose its reply the same way. A question only the module's own answer can
                // match settles which.
                if (tookOwed && command[1] != kCmdPresence) Resync(command[0]);
            }
        }
    }
    if (onTraffic) onTraffic({port, client, command, result, elapsed()});
    return result;
}

void Bus::DrainQueue() {
    const int port = m_config.nPortNum;
    unsigned char id = 0, cmd = 0;
    int value = 0;
    for (int code; (code = ORVOTech_QDRV_GetReply3(port, id, cmd, value)) != ORVO_NO_REPLY;) {
        ++m_nStrayReplies;
        if (code != ORVO_BAD_CHECKSUM) SettlesOwed(id, cmd);
    }
}

void Bus::OweReply(const Frame& command) {
    m_owed[command[0]].push_back({command, Clock::now() + std::chrono::milliseconds(m_nLateHorizonMs)});
}

void Bus::ExpireOwed(uint8_t nModuleId) {
    auto found = m_owed.find(nModuleId);
    if (found == m_owed.end()) return;
    auto& owed = found->second;
    const auto now = Clock::now();
    while (!owed.empty() && owed.front().expiry <= now) owed.pop_front();
    if (owed.empty()) m_owed.erase(found);
}

void Bus::Resync(uint8_t nModuleId) {
    const int port = m_config.nPortNum;
    const Frame probe = frames::IsModuleAlive(port, nModuleId);
    if (ORVOTech_QDRV_SendCommand(port, probe[0], probe[1], probe[2], probe[3], FrameValue(probe)) !=
        ORVO_SUCCESS)
        return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_nTimeoutMs);
    for (;;) {
        unsigned char id = 0, cmd = 0, type = 0;
        int value = 0;
        const int code = ORVOTech_QDRV_WaitAndGetReply4(port, id, cmd, value, type);
        if (code == ORVO_TIMEOUT) break;
        if (code != ORVO_BAD_CHECKSUM && id == nModuleId && cmd == probe[1] && value == nModuleId) {
            // Every reply the module owed came before this one, or never comes.
            m_owed.erase(nModuleId);
            return;
        }
        ++m_nStrayReplies;
        if (code != ORVO_BAD_CHECKSUM) SettlesOwed(id, cmd);
        if (Clock::now() >= deadline) break;
    }
    OweReply(probe);
}

bool Bus::SettlesOwed(uint8_t nModuleId, uint8_t nCmd) {
    ExpireOwed(nModuleId);
    auto found = m_owed.find(nModuleId);
    if (found == m_owed.end()) return false;
    auto& owed = found->second;
    // A reply names the command it answers, and the module answers in order: this one is the late
    // reply to the oldest owed command it can answer, and the replies owed before that one, which
    // would have come first, are never coming.
    auto settled =
        std::find_if(owed.begin(), owed.end(), [nCmd](const Owed& o) { return o.command[1] == nCmd; });
    if (settled == owed.end()) return false;
    owed.erase(owed.begin(), settled + 1);
    ++m_nLateReplies;
    if (owed.empty()) m_owed.erase(found);
    return true;
}

// Recorded once the frame is on the line, reply or not: a module that took it moves even when its
// reply is lost.
void Bus::NoteMotion(const Frame& command, const std::string& client) {
    const std::optional<MotionKind> kind = MotionStarted(command);
    if (!kind && command[1] != kCmdStop) return;
    const uint8_t id = command[0];
    std::set<uint8_t> moving;
    {
        std::lock_guard<std::mutex> lock(m_movingLock);
        // A new owner of a module already moving changes nothing on record: only the set is kept.
        const bool changes = kind ? !m_moving.count(id) : m_moving.count(id) != 0;
        if (kind) {
            m_moving[id] = {client, *kind};
        } else {
            m_moving.erase(id);
        }
        if (!changes || !onMoving) return;
        for (const auto& entry : m_moving) moving.insert(entry.first);
    }
    onMoving(m_config, moving);
}

std::map<uint8_t, Motion> Bus::Moving() const {
    std::lock_guard<std::mutex> lock(m_movingLock);
    return m_moving;
}

void Bus::StopMovedModules() {
    for (const auto& [id, motion] : Moving()) Exchange(frames::Stop(m_config.nPortNum, id), "shutdown");
}

void Bus::ClientLeft(const std::string& client, bool bKeep) {
    const Departed policy = bKeep ? Departed::Leave : DepartedPolicy();
    std::vector<uint8_t> stops;
    {
        std::lock_guard<std::mutex> lock(m_movingLock);
        for (auto& [id, motion] : m_moving) {
            if (motion.owner != client) continue;
            const bool covered = policy == Departed::StopAll ||
                                 (policy == Departed::Stop && motion.kind == MotionKind::Rotation);
            if (covered) {
                stops.push_back(id);
            } else {
                motion.owner.clear();  // still moving, and still stopped at shutdown
            }
        }
    }
    for (uint8_t id : stops) {
        LogAt(LogLevel::notice) << "COM" << m_config.nPortNum << ": " << client
                                << " has gone; stopping module " << int{id}
                                << " that it set moving (departed policy " << DepartedName(policy) << ")";
        Exchange(frames::Stop(m_config.nPortNum, id), client);
    }
}

}  // namespace orvod
