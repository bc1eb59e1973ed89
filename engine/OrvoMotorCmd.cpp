#include "OrvoMotorCmd.h"

#include "OrvoLifetime.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace orvo {

COrvoMotorCmd::COrvoMotorCmd() = default;

COrvoMotorCmd::~COrvoMotorCmd() {
    switch (GetUnloadMode()) {
        case UnloadMode::Normal:
            CloseAllPort();
            break;
        case UnloadMode::LoaderLocked:
            // A port whose reader did not park is leaked rather than freed under a running thread.
            for (auto& entry : m_mapPort)
                if (entry.second->AbandonForUnload()) delete entry.second;
            break;
        case UnloadMode::ProcessExit:
            // The readers are gone, perhaps holding a queue lock: leave everything to the system.
            break;
    }
    m_mapTypeField.clear();
    m_mapPort.clear();
}

int COrvoMotorCmd::OpenComm(int nPortNum, int dwBaudRate) {
    if (FindComm(nPortNum)) return 0;
    COrvo485Serial* port = new (std::nothrow) COrvo485Serial();
    if (!port) return 0;
    if (!port->OpenComm(nPortNum, dwBaudRate)) {
        delete port;
        return 0;
    }
    try {
        m_mapPort.emplace(nPortNum, port);
    } catch (const std::bad_alloc&) {
        delete port;
        return 0;
    }
    return 1;
}

COrvo485Serial* COrvoMotorCmd::FindComm(int nPortNum) {
    const auto it = m_mapPort.find(nPortNum);
    return it == m_mapPort.end() ? nullptr : it->second;
}

void COrvoMotorCmd::CloseComm(int nPortNum) {
    const auto it = m_mapPort.find(nPortNum);
    if (it != m_mapPort.end()) {
        COrvo485Serial* port = it->second;
        m_mapPort.erase(it);
        port->CloseComm();
        delete port;
    }
    if (nPortNum == -1) CloseAllPort();
}

void COrvoMotorCmd::CloseAllPort() {
    for (auto& entry : m_mapPort) {
        entry.second->CloseComm();
        delete entry.second;
    }
    m_mapPort.clear();
}

COrvoMotorCmd::SendOutcome COrvoMotorCmd::SendFrame(int nPortNum, uint8_t nModuleId, uint8_t nCmd,
                                                    uint8_t nType, uint8_t nMotorId, int nValue) {
    COrvo485Serial* port = FindComm(nPortNum);
    if (!port || !port->IsOpen()) return SendOutcome::NotOpen;
    std::memset(m_bySendPacket, 0, sizeof m_bySendPacket);
    EncodeFrame(m_bySendPacket, nModuleId, nCmd, nType, nMotorId, nValue);
    return port->SendData(m_bySendPacket, kFrameSize) ? SendOutcome::Sent : SendOutcome::WriteFailed;
}

int COrvoMotorCmd::SendCmd(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                           int nValue) {
    return SendFrame(nPortNum, nModuleId, nCmd, nType, nMotorId, nValue) == SendOutcome::Sent
               ? kResultSuccess
               : kResultNotOpen;
}

int COrvoMotorCmd::GetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue, uint8_t& nType) {
    std::memset(m_byRecvPacket, 0, sizeof m_byRecvPacket);
    COrvo485Serial* port = FindComm(nPortNum);
    if (!port || !port->GetFromQueue(m_byRecvPacket, kFrameSize)) return kResultNoReply;
    if (FrameChecksum(m_byRecvPacket) != m_byRecvPacket[8]) return kResultBadChecksum;
    nModuleId = m_byRecvPacket[1];
    nCmd = m_byRecvPacket[3];
    nValue = FrameValue(m_byRecvPacket);
    const auto it = m_mapTypeField.find(TypeFieldKey(nPortNum, m_byRecvPacket[1]));
    if (it != m_mapTypeField.end() && it->second == 1) {
        nType = m_byRecvPacket[2];
        return kResultSuccess;
    }
    nType = 0;
    return m_byRecvPacket[2];
}

void COrvoMotorCmd::PauseBeforePoll(int nPortNum, bool bFirst) {
    if (COrvo485Serial* port = FindComm(nPortNum)) {
        // The first pause of a wait watches the queue for kReplySpinUs before it sleeps.
        port->WaitForFrames(1, bFirst ? kReplySpinUs : 0);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int COrvoMotorCmd::WaitAndGetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue,
                                   uint8_t& nType) {
    const uint32_t start = m_pfnTickCount();
    for (bool first = true;; first = false) {
        PauseBeforePoll(nPortNum, first);
        const int result = GetReply(nPortNum, nModuleId, nCmd, nValue, nType);
        if (result != kResultNoReply) return result;
        // Unsigned subtraction keeps the elapsed time right across the wrap of the tick count.
        if (static_cast<uint32_t>(m_pfnTickCount() - start) >= m_dwWaitTime) return kResultTimeout;
    }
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
    const int sent = SendCmd(nPortNum, nModuleId, nCmd, nType, nMotorId, nValue);
    if (sent != kResultSuccess) return sent;
    return WaitAndGetReply(nPortNum, nRetValue);
}

int COrvoMotorCmd::SyncCmd(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                           int nValue, int& nRetValue) {
    if (SendFrame(nPortNum, nModuleId, nCmd, nType, nMotorId, nValue) == SendOutcome::WriteFailed)
        return kResultNotOpen;
    return WaitAndGetReply(nPortNum, nRetValue);
}

int COrvoMotorCmd::GetNodeCount(int nPortNum, int nMaxModuleId) {
    int count = 0;
    // Every probe on an unregistered number fails at once; do not spin through the ids for it.
    if (!FindComm(nPortNum)) return 0;
    for (int64_t id = 1; id <= nMaxModuleId; ++id) {  // 64-bit so that nMaxModuleId INT_MAX ends
        if (SendCmd(nPortNum, static_cast<uint8_t>(id), 10, 66, 0, 0) != kResultSuccess) continue;
        int value = 0;
        if (WaitAndGetReply(nPortNum, value) == kResultSuccess && value == id) ++count;
    }
    return count;
}

bool COrvoMotorCmd::SetTypeField(int nPortNum, uint8_t nModuleId, uint8_t bOnOff) {
    try {
        m_mapTypeField[TypeFieldKey(nPortNum, nModuleId)] = bOnOff;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void COrvoMotorCmd::SetTimeout(int nPortNum, int dwWaitTime) {
    m_dwWaitTime = static_cast<uint32_t>(dwWaitTime);
    if (COrvo485Serial* port = FindComm(nPortNum)) port->m_dwReadTimeout = static_cast<uint32_t>(dwWaitTime);
}

uint8_t* COrvoMotorCmd::GetFirmwareVersion(int nPortNum, uint8_t nModuleId) {
    std::memset(m_byVersion, 0, sizeof m_byVersion);
    if (SendCmd(nPortNum, nModuleId, 136, 0, 0, 0) != kResultSuccess) return m_byVersion;
    int value = 0;
    if (WaitAndGetReply(nPortNum, value) == kResultTimeout) return m_byVersion;
    // The version text fills bytes 1 to 8, so byte 8 is text, not a checksum: copy it regardless.
    std::memcpy(m_byVersion, m_byRecvPacket + 1, 8);
    return m_byVersion;
}

}  // namespace orvo
