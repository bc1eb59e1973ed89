/*
 * Codes and decodes Telnet bytes, and drives the client through the settings it makes at open.
 * Received bytes go through Parser, which sorts them into data, option requests and
 * subnegotiations; Client::Handle then acts on these and appends what has to be sent back. The
 * client's state moves from Offered through Setting and Purging to Ready, or to Refused with an
 * error code. The bytes from Start have to go out first, since the server's answer to them sets
 * the rest going.
 */
#include "Rfc2217.h"

#include <cerrno>

namespace orvo::telnet {

void Escape(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac) out.push_back(kIac);
    }
}

// Only the value is escaped: the framing IAC bytes must stay single to be read as commands.
void AppendComPortCommand(uint8_t command, const std::vector<uint8_t>& value, std::vector<uint8_t>& out) {
    out.insert(out.end(), {kIac, kSb, kComPortOption, command});
    Escape(value.data(), value.size(), out);
    out.insert(out.end(), {kIac, kSe});
}

// Most significant byte first, as the baud rate travels: 115200 is 0x0001C200, so 00 01 C2 00.
std::vector<uint8_t> BigEndian(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Appends to events without clearing it, so a caller that wants only the new ones passes an empty
// one.
void Parser::Feed(const uint8_t* bytes, std::size_t size, Events& events) {
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        switch (m_state) {
            case State::Data:
                if (b == kIac)
                    m_state = State::Iac;
                else
                    events.data.push_back(b);
                break;
            case State::Iac:
                // A doubled 0xFF is one data byte.
                if (b == kIac) {
                    events.data.push_back(kIac);
                    m_state = State::Data;
                } else if (b >= kWill && b <= kDont) {
                    m_verb = b;
                    m_state = State::Request;
                } else if (b == kSb) {
                    m_sub.clear();
                    m_state = State::Sub;
                } else {
                    m_state = State::Data;  // NOP, GA and the other two-byte commands carry nothing here
                }
                break;
            case State::Request:
                // The byte after the verb is the option whatever its value, so 255 is not taken as
                // IAC here.
                events.requests.emplace_back(m_verb, b);
                m_state = State::Data;
                break;
            case State::Sub:
                // Bytes beyond 64 are dropped but still scanned, so an overlong subnegotiation
                // ends at its IAC SE and the stream stays in step.
                if (b == kIac)
                    m_state = State::SubIac;
                else if (m_sub.size() < 64)  // longer than any COM-PORT-OPTION answer: kept short
                    m_sub.push_back(b);
                break;
            case State::SubIac:
                // IAC SE closes the subnegotiation and a doubled IAC stands for one 0xFF in it.
                // IAC with another byte is dropped, and collecting goes on.
                if (b == kSe) {
                    events.subnegotiations.push_back(m_sub);
                    m_state = State::Data;
                } else {
                    if (b == kIac && m_sub.size() < 64) m_sub.push_back(kIac);
                    m_state = State::Sub;
                }
                break;
        }
    }
}

// The state is Offered from construction, so nothing is recorded here.
std::vector<uint8_t> Client::Start() {
    return {kIac, kWill, kComPortOption};
}

void Client::Feed(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>& data,
                  std::vector<uint8_t>& reply) {
    if (m_state == State::Ready) {
        Parser::Events events;
        m_parser.Feed(bytes, size, events);
        Handle(events, data, reply);
        return;
    }
    // Until the purge is answered, byte by byte: data is kept only from the answer on.
    for (std::size_t i = 0; i < size; ++i) {
        // Events does not keep the order between data and subnegotiations. With one byte in each,
        // the SE that ends the purge's answer makes the client Ready before the next data byte is
        // handled.
        Parser::Events events;
        m_parser.Feed(bytes + i, 1, events);
        Handle(events, data, reply);
    }
}

void Client::Handle(const Parser::Events& events, std::vector<uint8_t>& data, std::vector<uint8_t>& reply) {
    // Uses the state from before this batch's requests and answers; until Ready the data is
    // discarded.
    if (m_state == State::Ready) data.insert(data.end(), events.data.begin(), events.data.end());
    for (const auto& [verb, option] : events.requests) {
        if (option == kComPortOption && (verb == kDo || verb == kDont)) {
            // The server's answer to our offer; we offered once and do not offer again.
            if (m_state != State::Offered) continue;
            if (verb == kDont) {
                m_state = State::Refused;
                m_error = EPROTONOSUPPORT;
                continue;
            }
            // All five settings go out together; their answers are collected in m_answers until
            // Settle finds the set complete.
            m_state = State::Setting;
            AppendComPortCommand(kSetBaudRate, BigEndian(m_baud), reply);
            AppendComPortCommand(kSetDataSize, {8}, reply);
            AppendComPortCommand(kSetParity, {kParityNone}, reply);
            AppendComPortCommand(kSetStopSize, {kStopBitsOne}, reply);
            // An RS-485 line has no handshake lines to wait on: a port set for one would never send.
            AppendComPortCommand(kSetControl, {kFlowControlNone}, reply);
        } else if (option == kBinary && (verb == kWill || verb == kDo)) {
            // Each direction is agreed once: WILL is answered with DO, DO with WILL. A repeat gets
            // no reply, which keeps two ends from answering each other without end.
            bool& agreed = verb == kWill ? m_binaryIn : m_binaryOut;
            if (!agreed) reply.insert(reply.end(), {kIac, verb == kWill ? kDo : kWill, option});
            agreed = true;
        } else if (verb == kWill) {
            // A server's own WILL for the COM-PORT-OPTION also ends here: the client only offers
            // it, and does not ask the server for it.
            reply.insert(reply.end(), {kIac, kDont, option});
        } else if (verb == kDo) {
            reply.insert(reply.end(), {kIac, kWont, option});
        }
        // WONT and DONT need no answer: the option is off, as we want it.
    }
    for (const std::vector<uint8_t>& sub : events.subnegotiations) {
        // Needs the option and a command byte before reading either. Codes up to 100 are not
        // answers; 101 becomes 1, the answer to kSetBaudRate.
        if (sub.size() < 2 || sub[0] != kComPortOption || sub[1] <= kServerOffset) continue;
        const auto command = static_cast<uint8_t>(sub[1] - kServerOffset);
        if (m_state == State::Setting) {
            // A second answer to the same command replaces the first, as long as others are still
            // awaited.
            m_answers[command].assign(sub.begin() + 2, sub.end());
            Settle(reply);
        } else if (m_state == State::Purging && command == kPurgeData) {
            m_state = State::Ready;
        }
    }
}

// Called after each answer; does nothing until all five are in, in whatever order they come.
void Client::Settle(std::vector<uint8_t>& reply) {
    const uint8_t asked[] = {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize, kSetControl};
    for (const uint8_t command : asked)
        if (m_answers.find(command) == m_answers.end()) return;
    // A server answers a setting it cannot make with the value it keeps.
    const bool ok = m_answers[kSetBaudRate] == BigEndian(m_baud) &&
                    m_answers[kSetDataSize] == std::vector<uint8_t>{8} &&
                    m_answers[kSetParity] == std::vector<uint8_t>{kParityNone} &&
                    m_answers[kSetStopSize] == std::vector<uint8_t>{kStopBitsOne} &&
                    m_answers[kSetControl] == std::vector<uint8_t>{kFlowControlNone};
    // One differing value is enough to refuse the port, and no purge is sent then.
    if (!ok) {
        m_state = State::Refused;
        m_error = EINVAL;
        return;
    }
    // Only now: a server may answer a purge sent with the settings before it has made them.
    m_state = State::Purging;
    AppendComPortCommand(kPurgeData, {kPurgeBoth}, reply);
}

}  // namespace orvo::telnet
