// The frame of each of the library's command functions, from the library's own table of them, so
// that the daemon sends for an operation exactly what the library would: frames::Stop(port, id) is
// the frame ORVOTech_QDRV_Stop(port, id) sends. The argument checks are the callers' to make.
#pragma once

#include <cstdint>

#include <string>

#include "Frame.h"
#include "OrvoMotionApi.h"

namespace orvod {
namespace frames {

#define ORVO_COMMAND(op, params, cmd, type, motor, value, check)                           \
    constexpr Frame op(ORVO_UNPAREN params) {                                              \
        (void)nPortNum;                                                                    \
        return MakeFrame(nModuleId, static_cast<uint8_t>(cmd), static_cast<uint8_t>(type), \
                         static_cast<uint8_t>(motor), static_cast<int32_t>(value));        \
    }
#define ORVO_FUNCTION(result, name, params)
#include "OrvoMotionTable.h"
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

// GetFirmwareVersion's frame: the one function with a reply of text rather than a value.
constexpr uint8_t kCmdFirmwareVersion = 136;
constexpr Frame FirmwareVersion(int nPortNum, uint8_t nModuleId) {
    (void)nPortNum;
    return MakeFrame(nModuleId, kCmdFirmwareVersion, 0, 0, 0);
}

// The version text a reply to FirmwareVersion carries, printable characters only.
inline std::string VersionText(const Frame& reply) {
    std::string version;
    for (int b = 1; b <= 8; ++b) {
        char c = static_cast<char>(reply[b]);
        if (c == 0) break;
        version += (c >= 32 && c < 127) ? c : '?';
    }
    return version;
}

// A parameter's read, write, store and restore, in its bank: axis or global.
inline Frame GetParam(int nPortNum, uint8_t nModuleId, bool bGlobal, uint8_t nType) {
    return bGlobal ? GetGlobalParam(nPortNum, nModuleId, nType) : GetAxisParam(nPortNum, nModuleId, nType);
}
inline Frame SetParam(int nPortNum, uint8_t nModuleId, bool bGlobal, uint8_t nType, int32_t nValue) {
    return bGlobal ? SetGlobalParam(nPortNum, nModuleId, nType, nValue)
                   : SetAxisParam(nPortNum, nModuleId, nType, nValue);
}
inline Frame StoreParam(int nPortNum, uint8_t nModuleId, bool bGlobal, uint8_t nType) {
    return bGlobal ? StoreGlobalParam(nPortNum, nModuleId, nType)
                   : StoreAxisParam(nPortNum, nModuleId, nType);
}
inline Frame RestoreParam(int nPortNum, uint8_t nModuleId, bool bGlobal, uint8_t nType) {
    return bGlobal ? RestoreGlobalParam(nPortNum, nModuleId, nType)
                   : RestoreAxisParam(nPortNum, nModuleId, nType);
}

}  // namespace frames
}  // namespace orvod

namespace orvod {

// Commands the daemon recognises in any client's frames, from the table's rows.
constexpr uint8_t kCmdRotateRight = frames::RotateRight(0, 0, 0)[1];
constexpr uint8_t kCmdRotateLeft = frames::RotateLeft(0, 0, 0)[1];
constexpr uint8_t kCmdStop = frames::Stop(0, 0)[1];
constexpr uint8_t kCmdMove = frames::MoveAbsolute(0, 0, 0)[1];
constexpr uint8_t kCmdRefSearch = frames::StartRefSearch(0, 0)[1];
constexpr uint8_t kTypeRefSearchStart = frames::StartRefSearch(0, 0)[2];

// A command that sets a module moving: a rotation, a move, the start of a reference search.
constexpr bool StartsMotion(const Frame& command) {
    switch (command[1]) {
        case kCmdRotateRight:
        case kCmdRotateLeft:
        case kCmdMove:
            return true;
        case kCmdRefSearch:
            return command[2] == kTypeRefSearchStart;
        default:
            return false;
    }
}

// The name of the library's function that sends this frame, from its table: the first row whose
// command and type are this frame's (and its value, where the row fixes one), else the first whose
// command is and whose type is an argument (GetAxisParam and its kin); "command N" for a command of
// no row.
inline std::string CommandName(const Frame& command) {
    struct Row {
        const char* name;
        const char* cmd;
        const char* type;
        const char* value;
    };
    static const Row rows[] = {
#define ORVO_COMMAND(op, params, cmd, type, motor, value, check) {#op, #cmd, #type, #value},
#define ORVO_FUNCTION(result, name, params)
#include "OrvoMotionTable.h"
#undef ORVO_COMMAND
#undef ORVO_FUNCTION
    };
    auto number = [](const char* text, int& value) {
        if (!*text) return false;
        value = 0;
        for (const char* c = text; *c; ++c) {
            if (*c < '0' || *c > '9') return false;
            value = value * 10 + (*c - '0');
        }
        return true;
    };
    const Row* generic = nullptr;
    for (const Row& row : rows) {
        int cmd = 0, type = 0, value = 0;
        if (!number(row.cmd, cmd) || cmd != command[1]) continue;
        if (number(row.type, type)) {
            const bool fixedValue = number(row.value, value);
            if (type == command[2] && (!fixedValue || value == FrameValue(command))) return row.name;
        } else if (!generic) {
            generic = &row;
        }
    }
    if (generic) return std::string(generic->name) + " " + std::to_string(command[2]);
    return "command " + std::to_string(command[1]);
}

}  // namespace orvod
