#include "Bus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "OrvoFrame.h"
#include "OrvoMotionApi.h"

namespace orvod {

namespace {

constexpr uint8_t kCmdRotateRight = 1;
constexpr uint8_t kCmdRotateLeft = 2;
constexpr uint8_t kCmdStop = 3;
constexpr uint8_t kCmdMove = 4;
constexpr uint8_t kCmdRefSearch = 13;
constexpr uint8_t kCmdVersion = 136;

bool StartsMotion(const Frame& command) {
    switch (command[1]) {
        case kCmdRotateRight:
        case kCmdRotateLeft:
        case kCmdMove:
            return true;
        case kCmdRefSearch:
            return command[2] == 0;
        default:
            return false;
    }
}

// The version reply carries text from byte 1 on, so it names neither module nor command.
bool Answers(const Frame& command, const Frame& reply) {
    if (command[1] == kCmdVersion) return true;
    if (!ChecksumOk(reply)) return true;  // its fields cannot be trusted: hand it on as the line would
    return reply[1] == command[0] && reply[3] == command[1];
}

}  // namespace

// The library's own frame rules, so that the daemon frames exactly as the library does.
Frame MakeFrame(uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId, int32_t nValue) {
    Frame frame{};
    orvo::EncodeFrame(frame.data(), nModuleId, nCmd, nType, nMotorId, nValue);
    return frame;
}

bool ChecksumOk(const Frame& frame) {
    return orvo::FrameChecksum(frame.data()) == frame[8];
}

int32_t FrameValue(const Frame& frame) {
    return orvo::FrameValue(frame.data());
}

std::string FrameHex(const Frame& frame) {
    std::string hex;
    for (int i = 0; i < 9; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", frame[i]);
        if (i) hex += ' ';
        hex += byte;
    }
    return hex;
}

bool Bus::Open(std::string& error) {
    if (!m_config.device.empty()) {
        std::string name = "ORVO_COM" + std::to_string(m_config.nPortNum);
        setenv(name.c_str(), m_config.device.c_str(), 1);
    }
    if (ORVOTech_QDRV_OpenComm(m_config.nPortNum, m_config.nBaud) != 1) {
        error = "cannot open COM" + std::to_string(m_config.nPortNum) +
                (m_config.device.empty() ? std::string() : " (" + m_config.device + ")") +
                ": missing, or held by another program";
        return false;
    }
    return true;
}

void Bus::Close() {
    ORVOTech_QDRV_CloseComm(m_config.nPortNum);
}

ExchangeResult Bus::Exchange(const Frame& command, const std::string& client) {
    ExchangeResult result;
    const int port = m_config.nPortNum;
    DrainQueue();
    int sent =
        ORVOTech_QDRV_SendCommand(port, command[0], command[1], command[2], command[3], FrameValue(command));
    if (sent != ORVO_SUCCESS) {
        result.nResult = sent;
    } else {
        if (StartsMotion(command)) m_moved.insert(command[0]);
        if (command[1] == kCmdStop) m_moved.erase(command[0]);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            ORVOTech_QDRV_SetTimeout(port, static_cast<int>(left.count()));
            unsigned char id = 0, cmd = 0, type = 0;
            int value = 0;
            int code = ORVOTech_QDRV_WaitAndGetReply4(port, id, cmd, value, type);
            if (code == ORVO_TIMEOUT) break;
            Frame reply;
            const unsigned char* packet = ORVOTech_QDRV_GetRecvPacket(port);
            for (int i = 0; i < ORVO_FRAME_SIZE; ++i) reply[i] = packet[i];
            const bool owed = command[1] != kCmdVersion && ChecksumOk(reply) && SettlesOwed(reply[1]);
            if (owed || !Answers(command, reply)) {
                ++m_nStrayReplies;
                continue;
            }
            result.nResult = code;
            result.reply = reply;
            break;
        }
        // The version reply names no module, so a late one cannot be told from another's.
        if (!result.reply && command[1] != kCmdVersion)
            m_owed[command[0]].push_back(std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(m_nLateHorizonMs));
    }
    if (onTraffic) onTraffic({port, client, command, result});
    return result;
}

void Bus::DrainQueue() {
    const int port = m_config.nPortNum;
    unsigned char id = 0, cmd = 0;
    int value = 0;
    for (int code; (code = ORVOTech_QDRV_GetReply3(port, id, cmd, value)) != -2;) {
        ++m_nStrayReplies;
        if (code != 1) SettlesOwed(id);
    }
}

bool Bus::SettlesOwed(uint8_t nModuleId) {
    auto found = m_owed.find(nModuleId);
    if (found == m_owed.end()) return false;
    auto& owed = found->second;
    const auto now = std::chrono::steady_clock::now();
    while (!owed.empty() && owed.front() <= now) owed.pop_front();
    const bool settles = !owed.empty();
    if (settles) owed.pop_front();
    if (owed.empty()) m_owed.erase(found);
    return settles;
}

void Bus::StopMovedModules() {
    std::set<uint8_t> moved = m_moved;
    for (uint8_t id : moved) Exchange(MakeFrame(id, kCmdStop, 0, 0, 0), "shutdown");
}

}  // namespace orvod
