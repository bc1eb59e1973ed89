// Frames for the simulator tests, built here rather than with the simulator's codec so that a codec
// fault cannot hide behind itself.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus.h"
#include "sim/control.h"

namespace orvo::sim::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint8_t sumOfFirstEight(const Bytes& bytes) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 8; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

inline Bytes frame(int id, int command, int type, int motor, std::int32_t value) {
    const auto raw = static_cast<std::uint32_t>(value);
    Bytes bytes = {static_cast<std::uint8_t>(id),
                   static_cast<std::uint8_t>(command),
                   static_cast<std::uint8_t>(type),
                   static_cast<std::uint8_t>(motor),
                   static_cast<std::uint8_t>(raw >> 24),
                   static_cast<std::uint8_t>(raw >> 16),
                   static_cast<std::uint8_t>(raw >> 8),
                   static_cast<std::uint8_t>(raw),
                   0};
    bytes[8] = sumOfFirstEight(bytes);
    return bytes;
}

inline std::int32_t valueOf(const Bytes& reply) {
    return static_cast<std::int32_t>((std::uint32_t{reply[4]} << 24) | (std::uint32_t{reply[5]} << 16) |
                                     (std::uint32_t{reply[6]} << 8) | std::uint32_t{reply[7]});
}

// Modules 1 and 3 on a bus whose clock moves only when the test says so.
class ManualClockBus {
  public:
    ManualClockBus() : bus({1, 3}, [this] { return nowUs; }), control(bus) {}
    Bytes exchange(const Bytes& request) {
        bus.receive(request.data(), request.size());
        return bus.takeDue();
    }
    std::int64_t nowUs = 1000000;
    SimBus bus;
    ControlChannel control;
};

}  // namespace orvo::sim::test
