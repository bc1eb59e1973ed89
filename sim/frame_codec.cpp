/*
 * Translates between the frame structs and their 9-byte wire form, and between raw bytes and hex
 * text. Both encoders fill bytes 0 to 3, put the value in bytes 4 to 7 through writeValue and add
 * the checksum last, since it covers all the others. The decoders read the same offsets back but
 * look at neither the checksum nor a reply's lead byte, so checksumMatches is a separate step for
 * the caller.
 */
#include "sim/frame_codec.h"

#include <cctype>

namespace orvo::sim {

// Stops before the last byte, so an encoder can call it while byte 8 is still zero. For 01 06 01
// 00 00 00 00 0a the sum is 0x12; a sum of 0x1fe keeps just 0xfe.
std::uint8_t frameChecksum(const FrameBytes& bytes) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kFrameSize - 1; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum & 0xFFu);
}

bool checksumMatches(const FrameBytes& bytes) {
    return frameChecksum(bytes) == bytes[kFrameSize - 1];
}

// Each byte is widened to 32 unsigned bits before its shift, because a plain byte promotes to int
// and 0x80 or more shifted by 24 would reach the sign bit. ff ff ff fe reads as -2. The caller
// provides four readable bytes.
std::int32_t readValue(const std::uint8_t* bigEndian) {
    const std::uint32_t raw = (std::uint32_t{bigEndian[0]} << 24) | (std::uint32_t{bigEndian[1]} << 16) |
                              (std::uint32_t{bigEndian[2]} << 8) | std::uint32_t{bigEndian[3]};
    return static_cast<std::int32_t>(raw);
}

void writeValue(std::int32_t value, std::uint8_t* bigEndian) {
    const auto raw = static_cast<std::uint32_t>(value);
    bigEndian[0] = static_cast<std::uint8_t>(raw >> 24);
    bigEndian[1] = static_cast<std::uint8_t>(raw >> 16);
    bigEndian[2] = static_cast<std::uint8_t>(raw >> 8);
    bigEndian[3] = static_cast<std::uint8_t>(raw);
}

FrameBytes encodeCommand(const CommandFrame& frame) {
    FrameBytes bytes{};
    bytes[0] = frame.moduleId;
    bytes[1] = frame.command;
    bytes[2] = frame.type;
    bytes[3] = frame.motor;
    writeValue(frame.value, &bytes[4]);
    bytes[8] = frameChecksum(bytes);
    return bytes;
}

CommandFrame decodeCommand(const FrameBytes& bytes) {
    return CommandFrame{bytes[0], bytes[1], bytes[2], bytes[3], readValue(&bytes[4])};
}

FrameBytes encodeReply(const ReplyFrame& frame) {
    FrameBytes bytes{};
    bytes[0] = kReplyLeadByte;
    bytes[1] = frame.moduleId;
    bytes[2] = frame.status;
    bytes[3] = frame.command;
    writeValue(frame.value, &bytes[4]);
    bytes[8] = frameChecksum(bytes);
    return bytes;
}

ReplyFrame decodeReply(const FrameBytes& bytes) {
    return ReplyFrame{bytes[1], bytes[2], bytes[3], readValue(&bytes[4])};
}

std::string toHex(const std::uint8_t* data, std::size_t size, bool spaced) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (spaced && i > 0) text.push_back(' ');
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
    }
    return text;
}

// Blanks are skipped only where a pair could start: "01 0a" gives two bytes, "0 1" fails. Empty or
// all-blank text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        // A lone last digit, as in "01f", has no partner to read.
        if (i + 1 >= text.size()) return std::nullopt;
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

}  // namespace orvo::sim
