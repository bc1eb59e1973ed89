// Frames built and read by the tests themselves, apart from the engine's encoder, so that a fault
// there shows up as a difference rather than being copied into the expectation.
#pragma once

#include <array>
#include <cstdint>

namespace orvotest {

using Frame = std::array<unsigned char, 9>;

// A frame from its fields, the value big-endian in bytes 4 to 7, the checksum in byte 8.
inline Frame MakeFrame(unsigned char id, unsigned char cmd, unsigned char type, unsigned char motor,
                       int value) {
    const uint32_t v = static_cast<uint32_t>(value);
    Frame f{id,
            cmd,
            type,
            motor,
            static_cast<unsigned char>(v >> 24),
            static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v),
            0};
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) sum += f[i];
    f[8] = static_cast<unsigned char>(sum);
    return f;
}

inline int FrameValue(const Frame& f) {
    return static_cast<int>((unsigned(f[4]) << 24) | (unsigned(f[5]) << 16) | (unsigned(f[6]) << 8) |
                            unsigned(f[7]));
}

}  // namespace orvotest
