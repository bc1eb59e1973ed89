// The 9-byte frames the daemon sends and reads, and the frame of every command function of the
// library's table: frames::GetAxisParam(nPortNum, nModuleId, nType) is the frame that
// ORVOTech_QDRV_GetAxisParam sends, or none where the library would refuse the arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

namespace frames {

// The argument checks of the table, as the library applies them.
#define ORVO_ANY true
#define ORVO_RANGE(arg, lo, hi) ((arg) >= (lo) && (arg) <= (hi))
#define ORVO_AT_MOST(arg, hi) ((arg) <= (hi))
#define ORVO_ROTATION(dir) (((dir)&0xFF) == 1 || ((dir)&0xFF) == 2)
#define ORVO_COMMAND(op, params, cmd, type, motor, value, check)                                        \
    constexpr std::optional<Frame> op(ORVO_UNPAREN params) {                                              \
        (void)nPortNum;                                                                                   \
        if (!(check)) return std::nullopt;                                                                \
        return MakeFrame(nModuleId, static_cast<uint8_t>(cmd), static_cast<uint8_t>(type),                \
                         static_cast<uint8_t>(motor), static_cast<int32_t>(value));                       \
    }
#define ORVO_FUNCTION(result, name, params)
#include "OrvoMotionTable.h"
#undef ORVO_COMMAND
#undef ORVO_FUNCTION
#undef ORVO_ANY
#undef ORVO_RANGE
#undef ORVO_AT_MOST
#undef ORVO_ROTATION

}  // namespace frames

// Commands the daemon must recognise in any client's frames, taken from the table's rows.
constexpr uint8_t kCmdRotateRight = frames::RotateRight(0, 0, 0)->at(1);
constexpr uint8_t kCmdRotateLeft = frames::RotateLeft(0, 0, 0)->at(1);
constexpr uint8_t kCmdStop = frames::Stop(0, 0)->at(1);
constexpr uint8_t kCmdMove = frames::MoveAbsolute(0, 0, 0)->at(1);
constexpr uint8_t kCmdRefSearch = frames::StartRefSearch(0, 0)->at(1);
constexpr uint8_t kTypeRefSearchStart = frames::StartRefSearch(0, 0)->at(2);
// GetFirmwareVersion has behaviour of its own, so the table has no frame for it: its command is
// the one number written here. Its reply carries text from byte 1 on.
constexpr uint8_t kCmdVersion = 136;
inline Frame VersionFrame(uint8_t nModuleId) {
    return MakeFrame(nModuleId, kCmdVersion, 0, 0, 0);
}

// Results the daemon gives besides the library's (ORVO_* in OrvoMotionApi.h).
constexpr int kResultBusDown = -10;  // the bus's device is gone; the daemon is reopening it
constexpr int kResultRefused = -11;  // the caller has too much queued; nothing sent

}  // namespace orvod
