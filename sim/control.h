// The line-based control channel through which tests and tools arm faults and set the modules'
// surroundings. One line in, one line out: "ok", "ok <value>" or "error <message>".
#pragma once

#include <string>
#include <string_view>

#include "sim/bus.h"

namespace orvo::sim {

class ControlChannel {
  public:
    explicit ControlChannel(SimBus& bus) : m_bus(bus) {}

    // Carries out one control line (without its line end) and returns the answer line.
    std::string execute(std::string_view line);

  private:
    SimBus& m_bus;
};

}  // namespace orvo::sim
