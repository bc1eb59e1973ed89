// A backend that plays back bytes given by a test in place of a device, one piece per wake-up of
// the reader: for the fuzzer, which drives the port object's framing without a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace orvo::replay {

// The bytes that the device opened next delivers, in these pieces.
void Load(std::vector<std::vector<uint8_t>> pieces);
// Waits until the reader has taken every piece and gone back to waiting; false on time-out.
bool WaitDelivered(std::chrono::milliseconds deadline);

}  // namespace orvo::replay
