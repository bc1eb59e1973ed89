// A frame client's request that what it sets moving be left running when it goes, whatever the
// bus's departed policy: one frame that orvod takes itself and answers, never sending it on. It is
// a read of a global parameter no module has, from module 0, so that on a plain line (no orvod in
// between) it changes nothing and its silence tells the client that nothing was kept.
#pragma once

#include <cstdint>

namespace orvod {

constexpr uint8_t kKeepModule = 0;
constexpr uint8_t kKeepCommand = 10;  // the command of a global parameter's read
constexpr uint8_t kKeepType = 255;
constexpr uint8_t kKeepMotor = 0;
constexpr int32_t kKeepValue = 0x4B454550;  // "KEEP"; orvod's reply carries it back with status 100

}  // namespace orvod
