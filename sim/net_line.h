// The simulator's line served over TCP, as a serial device server serves a terminal: a thread
// carries bytes between one TCP client and the slave side of the simulator's pseudo-terminal.
// In RFC 2217 mode it speaks Telnet and applies the COM-PORT-OPTION settings to the terminal,
// so the modules' line timing follows the rate the client set.
#pragma once

#include <memory>
#include <string>

namespace orvo::sim {

class NetworkLine {
  public:
    enum class Mode { Raw, Rfc2217 };

    // Listens on 127.0.0.1:port (0: any free port) for the terminal at slavePath.
    static std::unique_ptr<NetworkLine> start(const std::string& slavePath, int port, Mode mode,
                                              std::string& error);
    ~NetworkLine();
    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    int port() const;

    struct State;

  private:
    explicit NetworkLine(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace orvo::sim
