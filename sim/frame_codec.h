// Frame layout of the module bus as the modules see it: 9-byte command frames in, 9-byte reply frames out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::sim {

constexpr std::size_t kFrameSize = 9;
using FrameBytes = std::array<std::uint8_t, kFrameSize>;

// Byte 0 of every reply; the host does not read it but it enters the checksum.
constexpr std::uint8_t kReplyLeadByte = 2;
constexpr std::uint8_t kStatusOk = 100;

struct CommandFrame {
    std::uint8_t moduleId = 0;
    std::uint8_t command = 0;
    std::uint8_t type = 0;
    std::uint8_t motor = 0;
    std::int32_t value = 0;
};

struct ReplyFrame {
    std::uint8_t moduleId = 0;
    std::uint8_t status = kStatusOk;  // or the type field when the module has it on
    std::uint8_t command = 0;
    std::int32_t value = 0;
};

// Low 8 bits of the sum of bytes 0 to 7.
std::uint8_t frameChecksum(const FrameBytes& bytes);
bool checksumMatches(const FrameBytes& bytes);

FrameBytes encodeCommand(const CommandFrame& frame);
CommandFrame decodeCommand(const FrameBytes& bytes);
FrameBytes encodeReply(const ReplyFrame& frame);
ReplyFrame decodeReply(const FrameBytes& bytes);

std::int32_t readValue(const std::uint8_t* bigEndian);
void writeValue(std::int32_t value, std::uint8_t* bigEndian);

// "01 0a ff" for trace lines, "010aff" for the control channel.
std::string toHex(const std::uint8_t* data, std::size_t size, bool spaced);
// Accepts hex digit pairs with optional blanks between the pairs; nullopt on anything else.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

}  // namespace orvo::sim
