// One simulated drive module: its parameters, I/O, coordinates and motion, answering command frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/frame_codec.h"
#include "sim/motion.h"

namespace orvo::sim {

// Status bytes other than success that the modules answer with.
constexpr std::uint8_t kStatusUnknownCommand = 2;
constexpr std::uint8_t kStatusWrongType = 3;
constexpr std::uint8_t kStatusWrongValue = 4;

constexpr const char* kDefaultVersion = "ORVO1.00";

enum class SwitchKind { Home, Right, Left };

struct ModuleReply {
    FrameBytes bytes{};
    bool versionText = false;  // bytes 1 to 8 are text and byte 8 is no checksum
};

class ModuleModel {
  public:
    explicit ModuleModel(std::uint8_t id);

    std::uint8_t id() const { return m_id; }

    // Carries out one command addressed to this module; nowUs is the bus clock in microseconds.
    ModuleReply handle(const CommandFrame& request, std::int64_t nowUs);

    bool typeFieldOn() const { return m_global[kTypeFieldParam] == 1; }
    void setVersion(const std::string& text) { m_version = text; }
    void setDigitalInput(std::uint8_t number, std::int32_t value) { m_digitalInputs[number] = value; }
    void setAnalogInput(std::uint8_t number, std::int32_t value) { m_analogInputs[number] = value; }
    void setAlarm(std::int32_t code) { m_alarm = code; }
    // A position in the module's actual-position scale at the moment of placing; nullopt removes the switch.
    void placeSwitch(SwitchKind kind, std::optional<std::int32_t> position, std::int64_t nowUs);

  private:
    static constexpr std::uint8_t kTypeFieldParam = 92;
    static constexpr std::uint8_t kIdParam = 66;

    struct Outcome {
        std::uint8_t status = kStatusOk;
        std::int32_t value = 0;
    };

    void advanceTo(std::int64_t nowUs);
    Outcome carryOut(const CommandFrame& request);
    Outcome move(const CommandFrame& request);
    Outcome referenceSearch(std::uint8_t action);

    std::optional<std::int32_t> liveAxisValue(std::uint8_t param) const;
    bool axisReadOnly(std::uint8_t param) const;
    Outcome getAxis(std::uint8_t param) const;
    Outcome setAxis(std::uint8_t param, std::int32_t value);
    Outcome storeAxis(std::uint8_t param);
    Outcome restoreAxis(std::uint8_t param);
    Outcome getGlobal(std::uint8_t param) const;
    Outcome setGlobal(std::uint8_t param, std::int32_t value);

    std::int32_t actualPosition() const;
    std::int32_t encoderPosition() const;
    std::int32_t actualSpeed() const;
    std::int32_t actualCurrent() const;
    std::int32_t actualLoad() const;
    std::int32_t statusBits() const;
    bool switchActive(SwitchKind kind) const;
    MotionLimits limits() const;
    SwitchLayout switchLayout() const;

    std::uint8_t m_id;
    std::string m_version = kDefaultVersion;
    std::array<std::int32_t, 256> m_axis{};
    std::array<std::int32_t, 256> m_axisStored{};
    std::array<std::int32_t, 256> m_global{};
    std::array<std::int32_t, 256> m_globalStored{};
    std::array<std::int32_t, 256> m_digitalInputs{};
    std::array<std::int32_t, 256> m_analogInputs{};
    std::array<std::int32_t, 256> m_digitalOutputs{};
    std::array<std::int32_t, 256> m_coordinates{};
    std::int32_t m_servo = 1;
    std::int32_t m_alarm = 0;

    MotionAxis m_motion;
    SwitchLayout m_switches;     // physical positions
    double m_origin = 0;         // actual position = physical position + m_origin
    double m_encoderOrigin = 0;  // encoder position = physical position + m_encoderOrigin
    std::optional<std::int64_t> m_lastUs;
};

}  // namespace orvo::sim
