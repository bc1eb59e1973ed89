#include "OrvoMotorCmd.h"

#include "OrvoLifetime.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace orvo {

namespace {

// The live engines, for the fork handlers; the library has one, tests make more.
std::mutex g_csEngines;
COrvoMotorCmd* g_pFirstEngine = nullptr;

// Where a fork child puts the parent's ports: never destroyed, since their locks and threads
// belong to the parent.
alignas(std::map<int32_t, COrvoMotorCmd::PortRef>) unsigned char g_inheritedPorts[sizeof(
    std::map<int32_t, COrvoMotorCmd::PortRef>)];

}  // namespace

COrvoMotorCmd::COrvoMotorCmd() {
    // A function's static rather than std::call_once, whose thread-local state would make the
    // thread library create a key, and with it handles that no Windows unload gives back.
    static const bool forkHandlersRegistered =
        (RegisterForkHandlers(&PrepareFork, &ParentAfterFork, &ChildAfterFork), true);
    (void)forkHandlersRegistered;
    std::lock_guard<std::mutex> lock(g_csEngines);
    m_pNextEngine = g_pFirstEngine;
    g_pFirstEngine = this;
}

COrvoMotorCmd::~COrvoMotorCmd() {
    {
        std::lock_guard<std::mutex> lock(g_csEngines);
        for (COrvoMotorCmd** p = &g_pFirstEngine; *p; p = &(*p)->m_pNextEngine) {
            if (*p == this) {
                *p = m_pNextEngine;
                break;
            }
        }
    }
    switch (GetUnloadMode()) {
        case UnloadMode::Normal:
            CloseAllPort();
            break;
        case UnloadMode::LoaderLocked:
            // A port whose reader did not park is leaked rather than freed under a running thread.
            for (auto& entry : m_mapPort)
                if (!entry.second->AbandonForUnload()) new (std::nothrow) PortRef(entry.second);
            break;
        case UnloadMode::ProcessExit:
            // The readers are gone, perhaps holding a queue lock: leave everything to the system.
            for (auto& entry : m_mapPort) new (std::nothrow) PortRef(entry.second);
            break;
    }
    m_mapTypeField.clear();
    m_nTypeFieldsOn = 0;
    m_mapPort.clear();
}

int COrvoMotorCmd::OpenComm(int nPortNum, int dwBaudRate) {
    if (FindComm(nPortNum)) return 0;
    PortRef port;
    try {
        port = std::make_shared<COrvo485Serial>();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!port->OpenComm(nPortNum, dwBaudRate)) return 0;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(m_csRegistry);
        try {
            registered = m_mapPort.emplace(nPortNum, port).second;
        } catch (const std::bad_alloc&) {
        }
    }
    // Another thread may have registered the number meanwhile (its device was another one, or
    // this open would have been refused): this port goes, outside the registry's lock.
    return registered ? 1 : 0;
}

COrvoMotorCmd::PortRef COrvoMotorCmd::FindComm(int nPortNum) {
    std::lock_guard<std::mutex> lock(m_csRegistry);
    const auto it = m_mapPort.find(nPortNum);
    return it == m_mapPort.end() ? nullptr : it->second;
}

void COrvoMotorCmd::CloseComm(int nPortNum) {
    std::vector<PortRef> closing;
    {
        std::lock_guard<std::mutex> lock(m_csRegistry);
        try {
            closing.reserve(m_mapPort.size());
        } catch (const std::bad_alloc&) {
            return;
        }
        const auto it = m_mapPort.find(nPortNum);
        if (it != m_mapPort.end()) {
            closing.push_back(std::move(it->second));
            m_mapPort.erase(it);
        }
        if (nPortNum == -1) {
            for (auto& entry : m_mapPort) closing.push_back(std::move(entry.second));
            m_mapPort.clear();
        }
    }
    // Outside the registry's lock: closing joins the reader, and other ports go on meanwhile.
    for (const PortRef& port : closing) port->CloseComm();
}

void COrvoMotorCmd::CloseAllPort() {
    CloseComm(-1);
}

void COrvoMotorCmd::Publish(uint8_t* pBuffer, const uint8_t* pData, size_t nLength) {
    std::lock_guard<std::mutex> lock(m_csPackets);
    std::memcpy(pBuffer, pData, nLength);
}

COrvoMotorCmd::SendOutcome COrvoMotorCmd::SendFrame(COrvo485Serial* pPort, uint8_t nModuleId, uint8_t nCmd,
                                                    uint8_t nType, uint8_t nMotorId, int nValue) {
    if (!pPort || !pPort->IsOpen()) return SendOutcome::NotOpen;
    Packet frame = {};
    EncodeFrame(frame, nModuleId, nCmd, nType, nMotorId, nValue);
    Publish(m_bySendPacket, frame, sizeof frame);
    return pPort->SendData(frame, kFrameSize) ? SendOutcome::Sent : SendOutcome::WriteFailed;
}

int COrvoMotorCmd::SendCmd(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                           int nValue) {
    const PortRef port = FindComm(nPortNum);
    if (!port) return kResultNotOpen;
    std::lock_guard<std::mutex> exchange(port->ExchangeLock());
    return SendFrame(port.get(), nModuleId, nCmd, nType, nMotorId, nValue) == SendOutcome::Sent
               ? kResultSuccess
               : kResultNotOpen;
}

int COrvoMotorCmd::TakeReply(COrvo485Serial* pPort, int nPortNum, Packet& frame, uint8_t& nModuleId,
                             uint8_t& nCmd, int& nValue, uint8_t& nType) {
    std::memset(frame, 0, sizeof frame);
    const bool taken = pPort && pPort->GetFromQueue(frame, kFrameSize);
    Publish(m_byRecvPacket, frame, sizeof frame);  // all zero when nothing was taken
    if (!taken) return kResultNoReply;
    if (FrameChecksum(frame) != frame[8]) return kResultBadChecksum;
    nModuleId = frame[1];
    nCmd = frame[3];
    nValue = FrameValue(frame);
    bool typeField = false;
    if (m_nTypeFieldsOn.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> lock(m_csTypeField);
        const auto it = m_mapTypeField.find(TypeFieldKey(nPortNum, frame[1]));
        typeField = it != m_mapTypeField.end() && it->second == 1;
    }
    if (typeField) {
        nType = frame[2];
        return kResultSuccess;
    }
    nType = 0;
    return frame[2];
}

int COrvoMotorCmd::GetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue, uint8_t& nType) {
    Packet frame;
    const PortRef port = FindComm(nPortNum);
    if (!port) return TakeReply(nullptr, nPortNum, frame, nModuleId, nCmd, nValue, nType);
    std::lock_guard<std::mutex> exchange(port->ExchangeLock());
    return TakeReply(port.get(), nPortNum, frame, nModuleId, nCmd, nValue, nType);
}

COrvoMotorCmd::WaitStart COrvoMotorCmd::StartWait() const {
    return {m_pfnTickCount ? m_pfnTickCount() : 0u, std::chrono::steady_clock::now()};
}

uint64_t COrvoMotorCmd::ElapsedMicroseconds(const WaitStart& start) const {
    // Unsigned subtraction keeps the elapsed time right across the wrap of the tick count.
    if (m_pfnTickCount) return uint64_t{static_cast<uint32_t>(m_pfnTickCount() - start.tick)} * 1000u;
    const auto elapsed = std::chrono::steady_clock::now() - start.time;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

int COrvoMotorCmd::WaitOn(COrvo485Serial* pPort, int nPortNum, Packet& frame, uint8_t& nModuleId,
                          uint8_t& nCmd, int& nValue, uint8_t& nType) {
    const uint64_t limitUs = uint64_t{m_dwWaitTime.load()} * 1000u;
    const WaitStart start = StartWait();
    uint64_t elapsedUs = 0;
    for (bool first = true;; first = false) {
        // The first sleep gives a reply at least a millisecond, even with a time-out of 0; each
        // sleep ends when a frame is queued, so a reply is taken as soon as the reader has it.
        const uint64_t sleepUs = std::max<uint64_t>(limitUs - elapsedUs, first ? 1000u : 0u);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(sleepUs);
        if (pPort) {
            if (!pPort->WaitForFrames(until) && !pPort->IsOpen()) return kResultTimeout;  // closed meanwhile
        } else {
            std::this_thread::sleep_until(until);
        }
        const int result = TakeReply(pPort, nPortNum, frame, nModuleId, nCmd, nValue, nType);
        if (result != kResultNoReply) return result;
        elapsedUs = ElapsedMicroseconds(start);
        if (elapsedUs >= limitUs) return kResultTimeout;
    }
}

int COrvoMotorCmd::WaitOn(COrvo485Serial* pPort, int nPortNum, Packet& frame, int& nValue) {
    uint8_t moduleId = 0, cmd = 0, type = 0;
    return WaitOn(pPort, nPortNum, frame, moduleId, cmd, nValue, type);
}

int COrvoMotorCmd::WaitAndGetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue,
                                   uint8_t& nType) {
    Packet frame;
    const PortRef port = FindComm(nPortNum);
    if (!port) return WaitOn(nullptr, nPortNum, frame, nModuleId, nCmd, nValue, nType);
    std::lock_guard<std::mutex> exchange(port->ExchangeLock());
    return WaitOn(port.get(), nPortNum, frame, nModuleId, nCmd, nValue, nType);
}

int COrvoMotorCmd::WaitAndGetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue) {
    uint8_t type = 0;
    return WaitAndGetReply(nPortNum, nModuleId, nCmd, nValue, type);
}

int COrvoMotorCmd::WaitAndGetReply(int nPortNum, int& nValue) {
    uint8_t moduleId = 0, cmd = 0, type = 0;
    return WaitAndGetReply(nPortNum, moduleId, cmd, nValue, type);
}

int COrvoMotorCmd::SendCommand(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                               int nValue, int& nRetValue) {
    const PortRef port = FindComm(nPortNum);
    if (!port) return kResultNotOpen;
    std::lock_guard<std::mutex> exchange(port->ExchangeLock());
    if (SendFrame(port.get(), nModuleId, nCmd, nType, nMotorId, nValue) != SendOutcome::Sent)
        return kResultNotOpen;
    Packet frame;
    return WaitOn(port.get(), nPortNum, frame, nRetValue);
}

int COrvoMotorCmd::SyncCmd(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                           int nValue, int& nRetValue) {
    Packet frame;
    const PortRef port = FindComm(nPortNum);
    if (!port) return WaitOn(nullptr, nPortNum, frame, nRetValue);
    std::lock_guard<std::mutex> exchange(port->ExchangeLock());
    if (SendFrame(port.get(), nModuleId, nCmd, nType, nMotorId, nValue) == SendOutcome::WriteFailed)
        return kResultNotOpen;
    return WaitOn(port.get(), nPortNum, frame, nRetValue);
}

int COrvoMotorCmd::GetNodeCount(int nPortNum, int nMaxModuleId) {
    int count = 0;
    // Every probe on an unregistered number fails at once; do not spin through the ids for it.
    const PortRef port = FindComm(nPortNum);
    if (!port) return 0;
    for (int64_t id = 1; id <= nMaxModuleId; ++id) {  // 64-bit so that nMaxModuleId INT_MAX ends
        std::lock_guard<std::mutex> exchange(port->ExchangeLock());
        if (SendFrame(port.get(), static_cast<uint8_t>(id), 10, 66, 0, 0) != SendOutcome::Sent) {
            // A port that hung up or closed fails every later probe as well.
            if (port->IsHungUp() || !port->IsOpen()) break;
            continue;
        }
        Packet frame;
        int value = 0;
        if (WaitOn(port.get(), nPortNum, frame, value) == kResultSuccess && value == id) ++count;
    }
    return count;
}

void COrvoMotorCmd::EmptyQueue(int nPortNum) {
    const PortRef port = FindComm(nPortNum);
    if (!port) return;
    std::lock_guard<std::mutex> exchange(port->ExchangeLock());
    port->EmptyQueue();
}

bool COrvoMotorCmd::SetTypeField(int nPortNum, uint8_t nModuleId, uint8_t bOnOff) {
    std::lock_guard<std::mutex> lock(m_csTypeField);
    try {
        int32_t& entry = m_mapTypeField[TypeFieldKey(nPortNum, nModuleId)];
        m_nTypeFieldsOn.fetch_add(int{bOnOff == 1} - int{entry == 1}, std::memory_order_release);
        entry = bOnOff;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void COrvoMotorCmd::SetTimeout(int nPortNum, int dwWaitTime) {
    m_dwWaitTime = static_cast<uint32_t>(dwWaitTime);
    if (const PortRef port = FindComm(nPortNum)) port->m_dwReadTimeout = static_cast<uint32_t>(dwWaitTime);
}

uint8_t* COrvoMotorCmd::GetFirmwareVersion(int nPortNum, uint8_t nModuleId) {
    uint8_t version[sizeof m_byVersion] = {};
    if (const PortRef port = FindComm(nPortNum)) {
        std::lock_guard<std::mutex> exchange(port->ExchangeLock());
        Packet frame;
        int value = 0;
        // The version text fills bytes 1 to 8, so byte 8 is text, not a checksum: copy it regardless.
        if (SendFrame(port.get(), nModuleId, 136, 0, 0, 0) == SendOutcome::Sent &&
            WaitOn(port.get(), nPortNum, frame, value) != kResultTimeout)
            std::memcpy(version, frame + 1, 8);
    }
    Publish(m_byVersion, version, sizeof version);
    return m_byVersion;
}

void COrvoMotorCmd::LockForFork() {
    m_csRegistry.lock();
    m_csTypeField.lock();
    m_csPackets.lock();
}

void COrvoMotorCmd::UnlockAfterFork() {
    m_csPackets.unlock();
    m_csTypeField.unlock();
    m_csRegistry.unlock();
}

void COrvoMotorCmd::PrepareFork() {
    g_csEngines.lock();
    for (COrvoMotorCmd* e = g_pFirstEngine; e; e = e->m_pNextEngine) e->LockForFork();
}

void COrvoMotorCmd::ParentAfterFork() {
    for (COrvoMotorCmd* e = g_pFirstEngine; e; e = e->m_pNextEngine) e->UnlockAfterFork();
    g_csEngines.unlock();
}

void COrvoMotorCmd::ChildAfterFork() {
    using PortMap = std::map<int32_t, PortRef>;
    for (COrvoMotorCmd* e = g_pFirstEngine; e; e = e->m_pNextEngine) {
        e->UnlockAfterFork();
        // The parent's ports stay the parent's: the child never wakes, reads, writes, unlocks or
        // closes them, and may open ports of its own. Moving a map allocates nothing; a grandchild
        // overwrites what its parent inherited, which is never destroyed either way.
        new (g_inheritedPorts) PortMap(std::move(e->m_mapPort));
        e->m_mapPort.clear();
    }
    g_csEngines.unlock();
}

}  // namespace orvo
