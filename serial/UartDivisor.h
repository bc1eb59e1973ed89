// The rate that a 16550-class UART of Linux's 8250 driver really runs at: the driver programs the
// divisor baud_base / rate rounded to the nearest whole number (at least 1), whatever rate it then
// reports back.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvo {

inline uint64_t UartDivisorRate(uint32_t dwBaudBase, uint32_t dwBaudRate) {
    if (dwBaudBase == 0 || dwBaudRate == 0) return 0;
    const uint64_t divisor = std::max<uint64_t>(1, (uint64_t{dwBaudBase} + dwBaudRate / 2) / dwBaudRate);
    return dwBaudBase / divisor;
}

// True when that rate is within 2 % of the one wanted, as a module's receiver needs it.
inline bool UartDivisorRateAcceptable(uint32_t dwBaudBase, uint32_t dwBaudRate) {
    const uint64_t actual = UartDivisorRate(dwBaudBase, dwBaudRate);
    const uint64_t wanted = dwBaudRate;
    return wanted > 0 && actual * 50 >= wanted * 49 && actual * 50 <= wanted * 51;
}

}  // namespace orvo
