// Telnet with the COM-PORT-OPTION (RFC 2217): the byte codec and the client's side of the
// settings made at open. Pure: bytes in, bytes out; the backend moves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace orvo::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kBinary = 0;
constexpr uint8_t kComPortOption = 44;

// COM-PORT-OPTION commands as a client sends them; a server answers with the code + 100.
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kStopBitsOne = 1;
constexpr uint8_t kFlowControlNone = 1;  // SET-CONTROL: no flow control, either way
constexpr uint8_t kPurgeBoth = 3;        // the access server's receive and transmit buffers

// Data bytes with 0xFF doubled, appended to out.
void Escape(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out);
// IAC SB COM-PORT-OPTION command value... IAC SE, with the value's 0xFF bytes doubled.
void AppendComPortCommand(uint8_t command, const std::vector<uint8_t>& value, std::vector<uint8_t>& out);
std::vector<uint8_t> BigEndian(uint32_t value);

// Splits a Telnet stream into data, option requests and subnegotiations; keeps its state across
// pieces, so a command cut between two reads is still whole.
class Parser {
  public:
    struct Events {
        std::vector<uint8_t> data;
        std::vector<std::pair<uint8_t, uint8_t>> requests;  // (WILL/WONT/DO/DONT, option)
        std::vector<std::vector<uint8_t>> subnegotiations;  // option first, then its bytes unescaped
    };
    void Feed(const uint8_t* bytes, std::size_t size, Events& events);

  private:
    enum class State { Data, Iac, Request, Sub, SubIac };
    State m_state = State::Data;
    uint8_t m_verb = 0;
    std::vector<uint8_t> m_sub;
};

// The client: offers the COM-PORT-OPTION, sets rate, 8N1 and no flow control once the server
// agrees, and checks each answer; then has the server purge its buffers, as a local open drops what the
// driver holds. Data that comes before the purge's answer was on the line before the open and is dropped.
// Binary transmission is agreed to either way, as 8-bit data needs; every other option either side proposes
// is refused.
class Client {
  public:
    enum class State { Offered, Setting, Purging, Ready, Refused };

    explicit Client(uint32_t dwBaudRate) : m_baud(dwBaudRate) {}
    // The first bytes to send.
    std::vector<uint8_t> Start();
    // Takes bytes from the server: data for the host to data, answers for the server to reply.
    void Feed(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>& data,
              std::vector<uint8_t>& reply);

    State GetState() const { return m_state; }
    // Why the settings failed: EPROTONOSUPPORT when the server will not speak the option,
    // EINVAL when it answered a setting with another value (a rate it cannot make).
    int Error() const { return m_error; }

  private:
    void Handle(const Parser::Events& events, std::vector<uint8_t>& data, std::vector<uint8_t>& reply);
    void Settle(std::vector<uint8_t>& reply);

    uint32_t m_baud;
    State m_state = State::Offered;
    int m_error = 0;
    bool m_binaryIn = false;
    bool m_binaryOut = false;
    Parser m_parser;
    std::map<uint8_t, std::vector<uint8_t>> m_answers;  // by the client's command code
};

}  // namespace orvo::telnet
