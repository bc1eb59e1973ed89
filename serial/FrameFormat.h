// The 9-byte frame's one rule that every layer checks: the last byte is the low 8 bits of the sum
// of the first eight, in both directions.
#pragma once

#include <cstdint>

namespace orvo {

constexpr int kFrameSize = 9;

inline uint8_t FrameChecksum(const uint8_t* pFrame) {
    unsigned sum = 0;
    for (int i = 0; i < kFrameSize - 1; ++i) sum += pFrame[i];
    return static_cast<uint8_t>(sum);
}

}  // namespace orvo
