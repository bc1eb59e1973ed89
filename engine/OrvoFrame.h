// The 9-byte frames that travel on the line, and the result codes the engine speaks in.
#pragma once

#include <cstdint>

#include "FrameFormat.h"

namespace orvo {

constexpr int kPacketBufferSize = 10;  // the host-visible frame buffers carry a zero tenth byte

// Result codes handed to the host.
constexpr int kResultSuccess = 100;
constexpr int kResultBadChecksum = 1;
constexpr int kResultNotOpen = -1;
constexpr int kResultNoReply = -2;
constexpr int kResultTimeout = -3;
constexpr int kResultOutOfRange = -4;

inline void EncodeFrame(uint8_t* pFrame, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                        int32_t nValue) {
    const uint32_t v = static_cast<uint32_t>(nValue);
    pFrame[0] = nModuleId;
    pFrame[1] = nCmd;
    pFrame[2] = nType;
    pFrame[3] = nMotorId;
    pFrame[4] = static_cast<uint8_t>(v >> 24);
    pFrame[5] = static_cast<uint8_t>(v >> 16);
    pFrame[6] = static_cast<uint8_t>(v >> 8);
    pFrame[7] = static_cast<uint8_t>(v);
    pFrame[8] = FrameChecksum(pFrame);
}

// The value of a reply: bytes 4 to 7, most significant first, as a signed 32-bit number.
inline int32_t FrameValue(const uint8_t* pFrame) {
    const uint32_t v = (uint32_t{pFrame[4]} << 24) | (uint32_t{pFrame[5]} << 16) |
                       (uint32_t{pFrame[6]} << 8) | uint32_t{pFrame[7]};
    return static_cast<int32_t>(v);
}

// Per-module settings are keyed by port number x 1000 + module id, wrapping as 32-bit arithmetic does.
inline int32_t TypeFieldKey(int nPortNum, uint8_t nModuleId) {
    return static_cast<int32_t>(static_cast<uint32_t>(nPortNum) * 1000u + nModuleId);
}

}  // namespace orvo
