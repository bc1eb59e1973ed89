// Arbitrary bytes, arriving in arbitrary pieces, through the reader's framing, the frame queue and
// the engine's decoding, checked against a plain decoder written here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OrvoMotorCmd.h"
#include "SerialReplay.h"
#include "TestFrame.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

int32_t BigEndian32(const uint8_t* p) {
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3]);
}

// The checksum the tests' own encoder gives these first eight bytes.
uint8_t Sum8(const uint8_t* f) {
    return orvotest::MakeFrame(f[0], f[1], f[2], f[3], BigEndian32(f + 4))[8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte names a module whose type field is on; then pieces, each a length byte
    // (0 to 63) and that many bytes.
    if (size == 0) return 0;
    const uint8_t typeFieldModule = data[0];
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<uint8_t> all;
    for (size_t i = 1; i < size;) {
        const size_t wanted = data[i] % 64;
        ++i;
        const size_t length = std::min(wanted, size - i);
        pieces.emplace_back(data + i, data + i + length);
        all.insert(all.end(), data + i, data + i + length);
        i += length;
    }

    orvo::replay::Load(pieces);
    orvo::COrvoMotorCmd engine;
    auto port = std::make_shared<orvo::COrvo485Serial>();
    Require(port->OpenComm(1, 9600) == 1);
    engine.m_mapPort[1] = port;
    Require(engine.SetTypeField(1, typeFieldModule, 1));
    Require(orvo::replay::WaitDelivered(std::chrono::seconds(10)));

    // Every whole frame delivered is queued, 9 bytes each, in order; a partial one waits.
    const size_t frames = all.size() / 9;
    Require(port->GetQueueCount() == static_cast<int>(frames));
    for (size_t k = 0; k < frames; ++k) {
        const uint8_t* f = &all[k * 9];
        uint8_t id = 0xAA, cmd = 0xAA, type = 0xAA;
        int value = 0x55555555;
        const int result = engine.GetReply(1, id, cmd, value, type);
        Require(std::memcmp(engine.m_byRecvPacket, f, 9) == 0 && engine.m_byRecvPacket[9] == 0);
        if (Sum8(f) != f[8]) {
            Require(result == 1 && id == 0xAA && cmd == 0xAA && type == 0xAA && value == 0x55555555);
            continue;
        }
        Require(id == f[1] && cmd == f[3] && value == BigEndian32(f + 4));
        if (f[1] == typeFieldModule) {
            Require(result == 100 && type == f[2]);
        } else {
            Require(result == f[2] && type == 0);
        }
    }
    int value = 7;
    uint8_t id = 0, cmd = 0, type = 0;
    Require(engine.GetReply(1, id, cmd, value, type) == -2 && value == 7);
    return 0;  // the engine closes the port as it goes
}
