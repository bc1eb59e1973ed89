/*
 * Plays the module side of the line: it takes in the host's bytes and hands back the modules'
 * answers, bent by faults on request. Bytes given to receive gather into whole frames; answer
 * checks each one, passes it to the addressed station's model and applies that station's faults to
 * the reply. queueReply files the result in the outbox under a due time, and nothing leaves until
 * takeDue collects it; nextDueUs tells when that is next worth doing. Gaps, delays and due times
 * all follow the one clock given at construction.
 */
#include "sim/bus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace orvo::sim {

namespace {

std::string describeCommand(const FrameBytes& bytes) {
    const CommandFrame frame = decodeCommand(bytes);
    char text[128];
    std::snprintf(text, sizeof text, "id=%u cmd=%u type=%u motor=%u value=%ld", frame.moduleId, frame.command,
                  frame.type, frame.motor, static_cast<long>(frame.value));
    return text;
}

std::string describeReply(const FrameBytes& bytes, bool typeField) {
    const ReplyFrame frame = decodeReply(bytes);
    char text[128];
    std::snprintf(text, sizeof text, "id=%u %s=%u cmd=%u value=%ld", frame.moduleId,
                  typeField ? "type" : "status", frame.status, frame.command, static_cast<long>(frame.value));
    return text;
}

std::string describeVersion(const FrameBytes& bytes) {
    std::string text = "version=\"";
    // Byte 0 is not part of the text, which ends at a zero byte or at the end of the frame.
    for (std::size_t i = 1; i < kFrameSize && bytes[i] != 0; ++i) text.push_back(static_cast<char>(bytes[i]));
    return text + "\"";
}

}  // namespace

std::int64_t steadyMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

SimBus::SimBus(const std::vector<std::uint8_t>& ids, Clock clock) : m_clock(std::move(clock)) {
    m_startUs = m_clock();
    // An id listed twice still makes one station, with the later model replacing the earlier.
    for (const std::uint8_t id : ids) m_stations[id].model = std::make_unique<ModuleModel>(id);
}

// Null for an id without a station. The bus owns the model, and restart replaces it, so a pointer
// kept across a restart dangles.
ModuleModel* SimBus::module(std::uint8_t id) {
    const auto found = m_stations.find(id);
    return found == m_stations.end() ? nullptr : found->second.model.get();
}

ModuleFaults* SimBus::faults(std::uint8_t id) {
    const auto found = m_stations.find(id);
    return found == m_stations.end() ? nullptr : &found->second.faults;
}

// Replies already in the outbox keep the faults they were queued with.
void SimBus::clearFaults() {
    for (auto& [id, station] : m_stations) station.faults = ModuleFaults{};
}

// Models, faults, queued output and counters start afresh; the trace's time origin stays, so its
// stamps run on.
void SimBus::restart() {
    for (auto& [id, station] : m_stations) {
        station.model = std::make_unique<ModuleModel>(id);
        station.faults = ModuleFaults{};
        station.busyUntilUs = 0;
    }
    m_outbox.clear();
    m_partial.clear();
    m_lastByteUs = 0;
    m_framesReceived = 0;
    m_counters = LineCounters{};
    m_lastFrame.reset();
    m_history.clear();
}

std::size_t SimBus::dropPartialFrame() {
    const std::size_t dropped = m_partial.size();
    m_counters.bytesDiscarded += dropped;
    m_partial.clear();
    return dropped;
}

std::int64_t SimBus::frameGapUs() const {
    // A gap set explicitly wins even when it is 0, which turns off the dropping of partial frames
    // in receive.
    if (m_frameGapUs) return *m_frameGapUs;
    const long baud = m_timing.baudRate ? m_timing.baudRate() : 0;
    // Three characters of 10 bits (start, 8 data, stop).
    const std::int64_t threeCharactersUs = baud > 0 ? (30 * std::int64_t{1000000} + baud - 1) / baud : 0;
    return std::max(threeCharactersUs, kMinimumFrameGapUs);
}

void SimBus::trace(const std::string& text) const {
    if (!m_trace) return;
    const double seconds = static_cast<double>(m_clock() - m_startUs) / 1e6;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", seconds);
    m_trace(stamp + text);
}

void SimBus::receive(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::int64_t now = m_clock();
    if (m_answerRate > 0 && m_timing.baudRate) {
        if (const long rate = m_timing.baudRate(); rate != m_answerRate) {
            // Sent at another rate, every byte is noise to the modules, and so is what came before.
            trace("host->sim " + std::to_string(size) + " bytes at " + std::to_string(rate) +
                  " baud, the modules run at " + std::to_string(m_answerRate) + ": discarded");
            m_counters.bytesDiscarded += size + m_partial.size();
            m_counters.wrongRateBytes += size;
            m_partial.clear();
            m_lastByteUs = now;
            return;
        }
    }
    // The pause is measured between calls only, since all bytes of one call share a single arrival
    // time.
    if (!m_partial.empty()) {
        const std::int64_t gapUs = frameGapUs();
        if (gapUs > 0 && now - m_lastByteUs >= gapUs) {
            trace("host->sim " + toHex(m_partial.data(), m_partial.size(), true) +
                  "  partial frame dropped after a pause");
            m_counters.bytesDiscarded += m_partial.size();
            m_partial.clear();
        }
    }
    m_lastByteUs = now;
    // One call may carry several frames or a part of one: 20 bytes make two frames of 9 and leave
    // 2 for the next call.
    for (std::size_t i = 0; i < size; ++i) {
        m_partial.push_back(data[i]);
        if (m_partial.size() < kFrameSize) continue;
        FrameBytes frame{};
        std::copy(m_partial.begin(), m_partial.end(), frame.begin());
        m_partial.clear();
        answer(frame);
    }
}

void SimBus::answer(const FrameBytes& frame) {
    ++m_framesReceived;
    m_lastFrame = frame;
    // The history stops growing at 100000 frames; the frame count and the last frame go on being
    // updated.
    if (m_history.size() < 100000) m_history.push_back(frame);
    const std::string hex = toHex(frame.data(), frame.size(), true);
    if (!checksumMatches(frame)) {
        ++m_counters.badChecksums;
        trace("host->sim " + hex + "  " + describeCommand(frame) + "  bad checksum, ignored");
        return;
    }
    const auto found = m_stations.find(frame[0]);
    if (found == m_stations.end()) {
        trace("host->sim " + hex + "  " + describeCommand(frame) + "  no such module");
        return;
    }
    trace("host->sim " + hex + "  " + describeCommand(frame));

    Station& station = found->second;
    // The model handles the command before the silent fault is looked at, so a silent module still
    // acts on it and only the reply is lost.
    const ModuleReply reply = station.model->handle(decodeCommand(frame), m_clock());
    ModuleFaults& faults = station.faults;
    if (faults.silent) {
        trace("module " + std::to_string(frame[0]) + " silent, reply dropped");
        return;
    }
    FrameBytes bytes = reply.bytes;
    std::string note;
    // A version reply carries text where others have id and status, so those faults and the
    // checksum one pass it by; delay, stray bytes and splitting still apply.
    if (reply.versionText) {
        note = describeVersion(bytes);
    } else {
        const bool typeField = station.model->typeFieldOn();
        if (faults.fromId != 0) bytes[1] = faults.fromId;
        if (faults.status && !typeField) bytes[2] = *faults.status;
        // Recomputed after the changes above, so a forged id or status arrives in a frame that is
        // otherwise valid. Adding 1 afterwards, with 255 wrapping to 0, is certain to spoil it.
        bytes[8] = frameChecksum(bytes);
        if (faults.badChecksum) {
            bytes[8] = static_cast<std::uint8_t>(bytes[8] + 1);
            note = "  wrong checksum";
        }
        note = describeReply(bytes, typeField) + note;
    }
    const std::int64_t delayUs = replyDelayUs(station);
    if (delayUs > 0) note += "  after " + std::to_string(delayUs) + " us";
    queueReply(station, bytes, note, m_clock() + delayUs);
}

std::int64_t SimBus::replyDelayUs(const Station& station) const {
    std::int64_t delayUs =
        std::int64_t{m_timing.replyDelayMs} * 1000 + std::int64_t{station.faults.lateMs} * 1000;
    if (m_timing.baudTiming && m_timing.baudRate) {
        const long baud = m_timing.baudRate();
        // Request and reply, 9 bytes each, 10 bits per byte with start and stop bit.
        if (baud > 0) delayUs += (2 * std::int64_t{kFrameSize} * 10 * 1000000 + baud - 1) / baud;
    }
    return delayUs;
}

void SimBus::queueReply(Station& station, FrameBytes bytes, std::string traceNote, std::int64_t dueUs) {
    ModuleFaults& faults = station.faults;
    // A reply never starts before the station's previous one has its last piece due.
    dueUs = std::max(dueUs, station.busyUntilUs);
    const std::string hex = toHex(bytes.data(), bytes.size(), true);
    if (!faults.stray.empty()) {
        const std::string strayHex = toHex(faults.stray.data(), faults.stray.size(), true);
        // Stray bytes go out once, ahead of the reply and under the same due time; the piece
        // sizes, by contrast, stay in force for later replies.
        m_outbox.emplace(dueUs,
                         PendingWrite{std::move(faults.stray), "sim->host " + strayHex + "  stray bytes"});
        faults.stray.clear();
    }
    std::vector<std::vector<std::uint8_t>> pieces;
    std::size_t offset = 0;
    for (const std::size_t size : faults.pieceSizes) {
        if (offset >= bytes.size()) break;
        const std::size_t take = std::min(size, bytes.size() - offset);
        pieces.emplace_back(bytes.begin() + offset, bytes.begin() + offset + take);
        offset += take;
    }
    // Whatever the sizes leave over forms a last piece: sizes 4 and 3 split 9 bytes into 4, 3 and
    // 2, and no sizes at all give one piece.
    if (offset < bytes.size()) pieces.emplace_back(bytes.begin() + offset, bytes.end());
    if (pieces.size() > 1) traceNote += "  in " + std::to_string(pieces.size()) + " pieces";

    std::int64_t pieceDue = dueUs;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // With a first piece due at 1000 us and a gap of 5 ms, three pieces fall due at 1000, 6000
        // and 11000 us.
        if (i > 0) pieceDue += std::int64_t{faults.pieceGapMs} * 1000;
        std::string note = i == 0 ? "sim->host " + hex + "  " + traceNote : std::string();
        m_outbox.emplace(pieceDue, PendingWrite{std::move(pieces[i]), std::move(note)});
    }
    station.busyUntilUs = pieceDue;
}

// Goes past the stations altogether: no fault, delay or busy time applies.
void SimBus::sendNow(std::vector<std::uint8_t> bytes, std::string traceNote) {
    m_outbox.emplace(m_clock(), PendingWrite{std::move(bytes), std::move(traceNote)});
}

std::vector<std::uint8_t> SimBus::takeDue() {
    std::vector<std::uint8_t> due;
    // Read once, so one call works against a fixed moment even if the clock moves on meanwhile.
    const std::int64_t now = m_clock();
    while (!m_outbox.empty() && m_outbox.begin()->first <= now) {
        PendingWrite& write = m_outbox.begin()->second;
        if (!write.traceNote.empty()) trace(write.traceNote);
        due.insert(due.end(), write.bytes.begin(), write.bytes.end());
        m_outbox.erase(m_outbox.begin());
    }
    return due;
}

// The time may already have passed; an empty outbox gives no value.
std::optional<std::int64_t> SimBus::nextDueUs() const {
    if (m_outbox.empty()) return std::nullopt;
    return m_outbox.begin()->first;
}

}  // namespace orvo::sim
