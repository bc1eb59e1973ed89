// The command engine: registry of open ports, frame building, reply decoding and waiting.
// Entered by one host thread at a time; only the port objects' queues are shared with readers.
#pragma once

#include <cstdint>
#include <map>

#include "Orvo485Serial.h"
#include "OrvoFrame.h"

namespace orvo {

class COrvoMotorCmd {
  public:
    using TickSource = uint32_t (*)();

    COrvoMotorCmd();
    ~COrvoMotorCmd();
    COrvoMotorCmd(const COrvoMotorCmd&) = delete;
    COrvoMotorCmd& operator=(const COrvoMotorCmd&) = delete;

    // 1 when the port was opened and registered; 0 when the number is taken or opening failed.
    int OpenComm(int nPortNum, int dwBaudRate);
    COrvo485Serial* FindComm(int nPortNum);
    // Closes and forgets one port, or every port when nPortNum is -1.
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

    // Stores the type-field flag for a module; false when the table could not grow.
    bool SetTypeField(int nPortNum, uint8_t nModuleId, uint8_t bOnOff);
    void SetTimeout(int nPortNum, int dwWaitTime);
    uint8_t* GetFirmwareVersion(int nPortNum, uint8_t nModuleId);

    // Tests replace the millisecond tick to check the wrap without waiting 49 days.
    void SetTickSource(TickSource pfnTick) { m_pfnTickCount = pfnTick ? pfnTick : &PlatformTickCount; }

    std::map<int32_t, COrvo485Serial*> m_mapPort;
    std::map<int32_t, int32_t> m_mapTypeField;
    uint32_t m_dwWaitTime = 100;
    uint8_t m_bySendPacket[kPacketBufferSize] = {};
    uint8_t m_byRecvPacket[kPacketBufferSize] = {};
    uint8_t m_byVersion[1024] = {};

  private:
    enum class SendOutcome { Sent, NotOpen, WriteFailed };
    SendOutcome SendFrame(int nPortNum, uint8_t nModuleId, uint8_t nCmd, uint8_t nType, uint8_t nMotorId,
                          int nValue);
    // The pause before each poll: ends as soon as the port's queue holds a frame, at most 1 ms.
    void PauseBeforePoll(int nPortNum, bool bFirst);
    // A reply on a fast line comes within this after the frame went out: watching the queue that
    // long spares the waiting thread a sleep and a wake-up on each round trip. Longer waits sleep.
    static constexpr uint32_t kReplySpinUs = 100;

    TickSource m_pfnTickCount = &PlatformTickCount;
};

}  // namespace orvo

extern orvo::COrvoMotorCmd g_Cmd;
