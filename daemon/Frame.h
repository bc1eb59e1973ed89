// The 9-byte frames the daemon sends and reads, by the library's rules (ModuleFrames.h gives the
// frame of each operation), and the results the daemon gives besides the library's.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "OrvoMotionApi.h"

namespace orvod {

using Frame = std::array<uint8_t, ORVO_FRAME_SIZE>;

// Byte 8 is the low 8 bits of the sum of bytes 0 to 7, in both directions.
constexpr uint8_t FrameChecksum(const Frame& frame) {
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) sum += frame[i];
    return static_cast<uint8_t>(sum);
}

constexpr Frame MakeFrame(uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId, int32_t nValue) {
    const uint32_t v = static_cast<uint32_t>(nValue);
    Frame frame{nModuleId,
                nCmd,
                nType,
                nMotorId,
                static_cast<uint8_t>(v >> 24),
                static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v),
                0};
    frame[8] = FrameChecksum(frame);
    return frame;
}

constexpr bool ChecksumOk(const Frame& frame) {
    return FrameChecksum(frame) == frame[8];
}

// Bytes 4 to 7, most significant first, as a signed number.
constexpr int32_t FrameValue(const Frame& frame) {
    return static_cast<int32_t>((uint32_t{frame[4]} << 24) | (uint32_t{frame[5]} << 16) |
                                (uint32_t{frame[6]} << 8) | uint32_t{frame[7]});
}

std::string FrameHex(const Frame& frame);

// Results the daemon gives besides the library's (ORVO_* in OrvoMotionApi.h).
constexpr int kResultBusDown = -10;  // the bus's device is gone; the daemon is reopening it
constexpr int kResultRefused = -11;  // the caller has too much queued; nothing sent

}  // namespace orvod
