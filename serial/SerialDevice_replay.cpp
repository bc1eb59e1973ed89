// Replay backend: the same operations as the platform backends, over pieces loaded by a test.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "SerialDevice.h"
#include "SerialReplay.h"

namespace orvo {

namespace {

// One device at a time: the state lives here, so that the test reaches it without the object.
struct ReplayState {
    std::mutex lock;
    // Shared by both directions: the reader waits on it for pieces or a wake-up, the test for the
    // reader's return. Hence notify_all, as a single notification could reach the wrong waiter.
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> pieces;
    uint8_t queue[COrvoSerialDevice::kQueueSize];  // the driver's input queue
    uint32_t fill = 0;
    // Latched by Wake() and cleared only by Open(), so each wait after a wake-up returns Woken at
    // once.
    bool woken = false;
    bool readerWaiting = false;
};

ReplayState& State() {
    static ReplayState state;
    return state;
}

}  // namespace

namespace replay {

void Load(std::vector<std::vector<uint8_t>> pieces) {
    ReplayState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Replaces whatever an earlier load left undelivered.
    s.pieces.assign(pieces.begin(), pieces.end());
    s.changed.notify_all();
}

bool WaitDelivered(std::chrono::milliseconds deadline) {
    ReplayState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    // An empty list alone is not enough: the last piece may still be in the reader's hands. Its
    // return to the wait shows that it has finished with that piece.
    return s.changed.wait_for(guard, deadline, [&] { return s.pieces.empty() && s.readerWaiting; });
}

}  // namespace replay

struct COrvoSerialDevice::Impl {};

COrvoSerialDevice::COrvoSerialDevice() : m_impl(std::make_unique<Impl>()) {}

COrvoSerialDevice::~COrvoSerialDevice() = default;

bool COrvoSerialDevice::Open(int /*nPortNum*/, int /*dwBaudRate*/) {
    ReplayState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Pieces are left alone, so those loaded before the open are still delivered after it.
    s.fill = 0;
    s.woken = false;
    s.readerWaiting = false;
    return true;
}

void COrvoSerialDevice::Close() {}

WaitResult COrvoSerialDevice::WaitForInput() {
    ReplayState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        // Tested before the pieces: a wake-up wins over input, which stays in the list.
        if (s.woken) return WaitResult::Woken;
        if (!s.pieces.empty()) {
            std::vector<uint8_t>& piece = s.pieces.front();
            // Takes at most one piece per wait, so the test decides how input is split. With room
            // for 10 bytes, a piece of 25 gives 10 and keeps 15 at the front. A full queue gives 0
            // and still reports Input, so the reader must read to get further.
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(piece.size()), kQueueSize - s.fill);
            if (n > 0) std::memcpy(s.queue + s.fill, piece.data(), n);
            s.fill += n;
            piece.erase(piece.begin(), piece.begin() + n);  // what did not fit waits for the next wake-up
            if (piece.empty()) s.pieces.pop_front();
            s.readerWaiting = false;
            return WaitResult::Input;
        }
        s.readerWaiting = true;
        s.changed.notify_all();
        // No predicate is needed: the loop tests the state again after any wake-up, spurious ones
        // included.
        s.changed.wait(guard);
    }
}

// Only the reader waits for input here.
bool COrvoSerialDevice::CallerMayWait() const {
    return false;
}

WaitResult COrvoSerialDevice::WaitForInputUntil(std::chrono::steady_clock::time_point /*deadline*/) {
    return WaitResult::Woken;
}

uint32_t COrvoSerialDevice::PendingBytes() {
    ReplayState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Counts only what WaitForInput has queued; pieces still in the list do not show.
    return s.fill;
}

int COrvoSerialDevice::Read(uint8_t* pBuffer, int nLength, uint32_t /*dwTimeoutMs*/) {
    ReplayState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (nLength <= 0) return 0;
    const uint32_t n = std::min(static_cast<uint32_t>(nLength), s.fill);
    std::memcpy(pBuffer, s.queue, n);
    // The ranges may overlap, hence memmove: reading 4 of 10 bytes moves the other 6 to the front.
    std::memmove(s.queue, s.queue + n, s.fill - n);
    s.fill -= n;
    return static_cast<int>(n);
}

bool COrvoSerialDevice::Write(const uint8_t* /*pData*/, int nLength) {
    return nLength >= 0;
}

void COrvoSerialDevice::Wake() {
    ReplayState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.woken = true;
    s.changed.notify_all();
}

void COrvoSerialDevice::RequestPark() {
    Wake();
}

void COrvoSerialDevice::ParkReader() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool COrvoSerialDevice::WaitReaderParked(uint32_t /*dwMilliseconds*/) {
    return false;
}

std::string COrvoSerialDevice::PeerText() const {
    return {};
}

void ReportReaderStartTimeout() {}

uint32_t PlatformTickCount() {
    // The cast keeps the low 32 bits, so the count returns to 0 after 4294967295, about 49.7 days;
    // unsigned subtraction still gives the right interval across one wrap.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace orvo
