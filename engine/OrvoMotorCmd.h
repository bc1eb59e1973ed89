// The command engine: registry of open ports, frame building, reply decoding and waiting.
// Any thread may enter it. The registry, the type-field table and the host-visible buffers each
// have a lock of their own, held briefly and never two at once; a port is shared by whoever
// found it in the registry, so a close never frees a port under a thread still using it; and the
// exchanges on one port (a send and its wait, a take) run one at a time under that port's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Orvo485Serial.h"
#include "OrvoFrame.h"

namespace orvo {

class COrvoMotorCmd {
  public:
    using TickSource = uint32_t (*)();
    using PortRef = std::shared_ptr<COrvo485Serial>;

    COrvoMotorCmd();
    ~COrvoMotorCmd();
    COrvoMotorCmd(const COrvoMotorCmd&) = delete;
    COrvoMotorCmd& operator=(const COrvoMotorCmd&) = delete;

    // 1 when the port was opened and registered; 0 when the number is taken or opening failed.
    int OpenComm(int nPortNum, int dwBaudRate);
    PortRef FindComm(int nPortNum);
    // Closes and forgets one port, or every port when nPortNum is -1. A wait on a closed port ends
    // at once with -3.
    void CloseComm(int nPortNum);
    void CloseAllPort();

    // 100 when the frame went out; -1 when no open port is registered or the write failed.
    int SendCmd(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId, int nValue);
    // Takes the oldest queued frame without waiting: -2, 1 (bad checksum), or the status (100 with the type
    // field).
    int GetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue, uint8_t& nType);
    int WaitAndGetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue, uint8_t& nType);
    int WaitAndGetReply(int nPortNum, uint8_t& nModuleId, uint8_t& nCmd, int& nValue);
    int WaitAndGetReply(int nPortNum, int& nValue);
    // Sends, and waits only when the frame went out.
    int SendCommand(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                    int nValue, int& nRetValue);
    // The waiting form of a command function: waits only for a reply to a frame it sent. A write
    // that failed on an open port is -1 at once; a port that is not open waits out the time-out (-3).
    int SyncCmd(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId, int nValue,
                int& nRetValue);
    int GetNodeCount(int nPortNum, int nMaxModuleId);
    void EmptyQueue(int nPortNum);

    // Stores the type-field flag for a module; false when the table could not grow.
    bool SetTypeField(int nPortNum, uint8_t nModuleId, uint8_t bOnOff);
    void SetTimeout(int nPortNum, int dwWaitTime);
    uint8_t* GetFirmwareVersion(int nPortNum, uint8_t nModuleId);

    // Tests replace the clock of the wait by a millisecond tick, to check the wrap without waiting
    // 49 days; null gives back the monotonic clock, read in microseconds.
    void SetTickSource(TickSource pfnTick) { m_pfnTickCount = pfnTick; }

    // The engine's data, grouped by who writes it, each group on cache lines of its own: every
    // call locks the registry and reads its map, every exchange rewrites the packet buffers, the
    // settings are only read by exchanges, and the type-field table is locked by replies only
    // while some entry is on. Apart, an exchange on one CPU takes from the others only the lines
    // it writes, not those beside them that they merely read.
    static constexpr size_t kCacheLine = 64;
    alignas(kCacheLine) std::mutex m_csRegistry;
    std::map<int32_t, PortRef> m_mapPort;  // under m_csRegistry
    // What each port number's line still owes, kept across its closes and opens; under m_csRegistry.
    std::map<int32_t, std::shared_ptr<CLineSessions>> m_mapLines;
    // The host-visible buffers: each rewritten whole under m_csPackets, so that they always hold
    // one frame of one thread.
    alignas(kCacheLine) std::mutex m_csPackets;
    uint8_t m_bySendPacket[kPacketBufferSize] = {};
    uint8_t m_byRecvPacket[kPacketBufferSize] = {};
    alignas(kCacheLine) std::atomic<uint32_t> m_dwWaitTime{100};
    // How many entries of m_mapTypeField are switched on, changed under m_csTypeField: while none
    // is, a reply needs neither the lock nor the lookup.
    std::atomic<int> m_nTypeFieldsOn{0};
    alignas(kCacheLine) std::mutex m_csTypeField;
    std::map<int32_t, int32_t> m_mapTypeField;           // under m_csTypeField
    alignas(kCacheLine) uint8_t m_byVersion[1024] = {};  // under m_csPackets

  private:
    using Packet = uint8_t[kPacketBufferSize];
    // How long a reopened port waits at most for a reply owed to the session before: a module later
    // than this is at fault, and a host that sets a generous time-out should not wait it out at open.
    static constexpr uint32_t kOwedReplyLimitMs = 1000;
    enum class SendOutcome { Sent, NotOpen, WriteFailed };
    struct WaitStart {
        uint32_t tick;
        std::chrono::steady_clock::time_point time;
    };

    // The exchange steps; the caller holds the port's exchange lock.
    SendOutcome SendFrame(COrvo485Serial* pPort, uint8_t nModuleId, uint8_t nCmd, uint8_t nType,
                          uint8_t nMotorId, int nValue);
    int TakeReply(COrvo485Serial* pPort, int nPortNum, Packet& frame, uint8_t& nModuleId, uint8_t& nCmd,
                  int& nValue, uint8_t& nType);
    // Sleeps until a frame is queued or the time-out has passed, polling after each sleep.
    int WaitOn(COrvo485Serial* pPort, int nPortNum, Packet& frame, uint8_t& nModuleId, uint8_t& nCmd,
               int& nValue, uint8_t& nType);
    int WaitOn(COrvo485Serial* pPort, int nPortNum, Packet& frame, int& nValue);
    WaitStart StartWait() const;
    uint64_t ElapsedMicroseconds(const WaitStart& start) const;
    void Publish(uint8_t* pBuffer, const uint8_t* pData, size_t nLength);

    // Fork: the child keeps none of the parent's ports, and finds every lock free.
    static void PrepareFork();
    static void ParentAfterFork();
    static void ChildAfterFork();
    void LockForFork();
    void UnlockAfterFork();

    TickSource m_pfnTickCount = nullptr;
    COrvoMotorCmd* m_pNextEngine = nullptr;  // the list of live engines that the fork handlers walk
};

}  // namespace orvo

extern orvo::COrvoMotorCmd g_Cmd;
