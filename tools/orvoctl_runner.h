// What orvoctl's command files share: the exchange through the session's link, the reports of a
// failure, stopping the motor, the parameters by name, and each subject's parsers. The table of
// commands in orvoctl_commands.cpp is their index.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvoctl_commands.h"
#include "params_file.h"

namespace orvoctl {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

double Seconds(Clock::duration span);

// One command and its own reply, through the session's link.
template <typename Send>
int Exchange(Session& session, Send&& send, int& value) {
    return session.link->Exchange(std::forward<Send>(send), value);
}

// An interrupt before anything needed stopping: said, and a record, like every other outcome.
int Interruption(Session& session, const std::string& command);
// Reports a failed result on stderr (and as a record with --json); returns the exit status.
int Fail(Session& session, const std::string& command, const std::string& what, int result);
int ReadAxis(Session& session, int number, int& value);
// The version text, or nothing when no reply came.
std::optional<std::string> ReadVersion(Session& session, unsigned char module);
// Stops the motor (and a reference search first); the stop's result.
int StopMotor(Session& session, bool search);
// Sends a stop after Ctrl-C and reports it; returns the exit status for an interrupt.
int StopAfterInterrupt(Session& session, const std::string& command, bool search);
// A move or search whose progress can no longer be read is not left running: the motor is stopped
// before the tool gives up.
int StopAfterFailure(Session& session, const std::string& command, bool search, const std::string& what,
                     int result);

// Warns when the session's device is a USB adapter whose latency timer holds each reply back
// (more than a few ms); its timer in ms, or -1 when not known.
int WarnOfSlowAdapter(Session& session, const std::string& command);

// Takes a switch out of args; true when it was there.
bool TakeFlag(Words& args, const std::string& flag);
// Module ids as "1,2,5".
bool ParseIdList(const std::string& text, std::vector<unsigned char>& ids);

// ---- parameters by name (orvoctl_parameters.cpp) ------------------------------------------------

// The table itself, shared with orvod's parameter files (params_file.h).
using orvo_params::Access;
using orvo_params::AccessName;
using orvo_params::Bank;
using orvo_params::BankName;
using orvo_params::FindParam;
using orvo_params::FindParamByName;
using orvo_params::Parameters;
using orvo_params::ParamInfo;
using orvo_params::ParseBank;

const char* ParamNameOf(Bank bank, int number);
// A parameter by name or number 0 to 255 (it travels in the frame's type byte).
std::optional<int> ParseParam(Bank bank, const std::string& text);
// "axis 4 (maxspeed)"
std::string ParamLabel(Bank bank, int number);
// The key of a parameter in JSON records and monitor columns: its name, else its number.
std::string ParamKey(Bank bank, int number);

// Writes a parameter through the library's checked setter where it has one, so that its argument
// checks apply (unwaited: 100 sent, -4 refused).
int SendSetParam(int port, unsigned char module, Bank bank, int number, int value);

// ---- each subject's parsers ---------------------------------------------------------------------

// orvoctl_scan.cpp
Action ParseScan(const Words& args, std::string& error);
Action ParseInfo(const Words& args, std::string& error);
// orvoctl_parameters.cpp: get, set, store, restore
Action ParseParamCommand(const std::string& command, const Words& args, std::string& error);
// orvoctl_params.cpp: parameter files (save, load, diff, clone)
Action ParseParams(Words args, std::string& error);
// orvoctl_motion.cpp
Action ParseRotate(Words args, std::string& error);
Action ParseStop(const Words& args, std::string& error);
Action ParseMove(Words args, std::string& error);
Action ParseHome(Words args, std::string& error);
// orvoctl_status.cpp
Action ParseStatus(const Words& args, std::string& error);
Action ParseIo(const Words& args, std::string& error);
Action ParseMonitor(const Words& args, std::string& error);
// orvoctl_raw.cpp
Action ParseRaw(const Words& args, std::string& error);
// orvoctl_ports.cpp
Action ParsePorts(const Words& args, std::string& error);
// orvoctl_sim.cpp
Action ParseSim(const Words& args, std::string& error);

}  // namespace orvoctl
