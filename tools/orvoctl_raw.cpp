// raw: any command frame, both frames shown.

#include <cstdint>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

Action ParseRaw(const Words& args, std::string& error) {
    long long cmd = 0, type = 0, motor = 0, value = 0;
    // The count is tested first, so the indexing that follows stays in range. ParseNumber also
    // takes hex, so 0x88 is command 136. The value may be signed or unsigned: -1 and 4294967295
    // both end up as the bits of -1.
    if (args.size() != 4 || !ParseNumber(args[0], 0, 255, cmd) || !ParseNumber(args[1], 0, 255, type) ||
        !ParseNumber(args[2], 0, 255, motor) || !ParseNumber(args[3], INT32_MIN, UINT32_MAX, value)) {
        error = "raw takes CMD TYPE MOTOR VALUE: three bytes 0 to 255 and a 32-bit value";
        return {};
    }
    // A value above INT32_MAX is the same 32 bits read as unsigned.
    const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return [cmd, type, motor, bits](Session& session) {
        int reply = 0;
        std::string version;
        int result = 0;
        // The other three words must still parse for command 136, but Version is given none of
        // them.
        if (cmd == 136) {
            // The version reply carries text, not a status and a value.
            result = session.link->Version(session.module, version);
        } else {
            result = Exchange(
                session,
                [&] {
                    // The casts lose nothing, as ParseRaw let through bytes from 0 to 255.
                    return ORVOTech_QDRV_SendCommand(
                        session.port, session.module, static_cast<unsigned char>(cmd),
                        static_cast<unsigned char>(type), static_cast<unsigned char>(motor), bits);
                },
                reply);
        }
        const std::string sent = HexBytes(ORVOTech_QDRV_GetSendPacket(session.port), 9);
        // After a time-out no reply belongs to this command, so the receive packet is not asked
        // for.
        const std::string taken = result == ORVO_TIMEOUT
                                      ? std::string("none")
                                      : HexBytes(ORVOTech_QDRV_GetRecvPacket(session.port), 9);
        session.out.Text("sent   " + sent);
        session.out.Text("taken  " + taken);
        // A failed version query takes the other branch, where the value printed is the initial 0.
        if (cmd == 136 && result == ORVO_SUCCESS) {
            session.out.Text("version " + version);
        } else {
            session.out.Text("result " + std::to_string(result) + " (" + Meaning(result) + "), value " +
                             std::to_string(reply));
        }
        JsonRecord record;
        record.Add("module", session.module)
            .Add("command", "raw")
            .Add("cmd", cmd)
            .Add("type", type)
            .Add("motor", motor)
            .Add("sent", sent)
            .Add("taken", taken);
        // The command picks the key, not the result: 136 has "version" even when it failed.
        if (cmd == 136) {
            record.Add("version", version);
        } else {
            record.Add("value", reply);
        }
        // A failure does not go through Fail: the frames are shown either way, and the exit status
        // carries the result.
        session.out.Record(record.Result(result));
        return ExitFor(result);
    };
}

}  // namespace orvoctl
