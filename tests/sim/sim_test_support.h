// Frames for the simulator tests, built with the tests' own encoder (TestFrame.h) rather than with
// the simulator's codec so that a codec fault cannot hide behind itself.
#pragma once

#include <cstdint>
#include <vector>

#include "TestFrame.h"
#include "sim/bus.h"
#include "sim/control.h"

namespace orvo::sim::test {

using Bytes = std::vector<std::uint8_t>;

// The checksum a frame of these first eight bytes carries: the tests' own rule, as MakeFrame applies it.
inline std::uint8_t sumOfFirstEight(const Bytes& bytes) {
    return orvotest::MakeFrame(
        bytes[0], bytes[1], bytes[2], bytes[3],
        static_cast<int>((std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                         (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]}))[8];
}

inline Bytes frame(int id, int command, int type, int motor, std::int32_t value) {
    const orvotest::Frame f =
        orvotest::MakeFrame(static_cast<unsigned char>(id), static_cast<unsigned char>(command),
                            static_cast<unsigned char>(type), static_cast<unsigned char>(motor), value);
    return Bytes(f.begin(), f.end());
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
