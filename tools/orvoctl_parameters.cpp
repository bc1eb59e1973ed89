// Parameters by name (the table is params_file.cpp's), and get, set, store and restore.

#include <cstdint>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_runner.h"

namespace orvoctl {

// Turns parameter names and numbers into one another, and carries out the four commands that touch
// a single parameter. The words of a command are checked first, without a session; the parser then
// returns a callable that does one exchange with the module and reports it as text and as a JSON
// record. Table lookups supply names for labels and keys, and a number that the table lacks still
// works, shown by its bank and number. Writes pass through SendSetParam, which chooses the library
// call by bank and number.
const char* ParamNameOf(Bank bank, int number) {
    const ParamInfo* param = FindParam(bank, number);
    return param ? param->name : nullptr;
}

// A table name is tried before a number. The bounds match the one-byte type field that the number
// is later cast to, and a number in range is accepted even when the table has no entry for it.
std::optional<int> ParseParam(Bank bank, const std::string& text) {
    if (const ParamInfo* param = FindParamByName(bank, text)) return param->number;
    long long number = 0;
    if (ParseNumber(text, 0, 255, number)) return static_cast<int>(number);
    return std::nullopt;
}

// With a table entry the result reads "axis 4 (maxspeed)"; without one it stays at the bank and
// the number, as "axis 4".
std::string ParamLabel(Bank bank, int number) {
    std::string label = std::string(BankName(bank)) + " " + std::to_string(number);
    if (const char* name = ParamNameOf(bank, number)) label += std::string(" (") + name + ")";
    return label;
}

// The key is not empty even for a number without a name: bank and number are then joined with no
// space, as "axis4".
std::string ParamKey(Bank bank, int number) {
    if (const char* name = ParamNameOf(bank, number)) return name;
    return std::string(BankName(bank)) + std::to_string(number);
}

// The library's checked setter where it has one, so that its argument checks apply.
int SendSetParam(int port, unsigned char module, Bank bank, int number, int value) {
    // The cast keeps the low eight bits, so number must already lie in 0 to 255, as ParseParam
    // ensures for a bare number.
    const auto type = static_cast<unsigned char>(number);
    // Globals leave before the switch below, which goes by number alone: a global 4 that reached
    // it would be sent as the axis maximum speed.
    if (bank == Bank::Global) {
        // The library must know that replies carry the type field from now on.
        if (number == 92) return ORVOTech_QDRV_EnableTypeField(port, module, value == 1 ? 1 : 0);
        return ORVOTech_QDRV_SetGlobalParam(port, module, type, value);
    }
    // The dedicated setters take no type argument, so each case number must belong to the
    // parameter its setter writes. The default passes any other number through as it is.
    switch (number) {
        case 4:
            return ORVOTech_QDRV_SetMaxPositionSpeed(port, module, value);
        case 5:
            return ORVOTech_QDRV_SetMaxAcceleration(port, module, value);
        case 140:
            return ORVOTech_QDRV_SetMicroStep(port, module, value);
        case 193:
            return ORVOTech_QDRV_SetSearchMode(port, module, value);
        case 194:
            return ORVOTech_QDRV_SetRefSearchSpeed(port, module, value);
        case 195:
            return ORVOTech_QDRV_SetRefSwitchSpeed(port, module, value);
        case 204:
            return ORVOTech_QDRV_SetFreeWheeling(port, module, value);
        default:
            return ORVOTech_QDRV_SetAxisParam(port, module, type, value);
    }
}

// get, set, store, restore: "axis|global PARAM" and, for set, a value.
Action ParseParamCommand(const std::string& command, const Words& args, std::string& error) {
    const bool set = command == "set";
    // Counts the words after the command: the bank, the parameter and, for set, the value.
    const std::size_t wanted = set ? 3 : 2;
    const std::string usage = command + " axis|global PARAM" + (set ? " VALUE" : "");
    if (args.size() != wanted) {
        // Cuts the command and the space after it from usage, so that it isn't said twice: "get
        // axis|global PARAM" gives "get takes axis|global PARAM".
        error = command + " takes " + usage.substr(command.size() + 1);
        return {};
    }
    const auto bank = ParseBank(args[0]);
    if (!bank) {
        error = command + ": axis or global, not '" + args[0] + "'";
        return {};
    }
    // Needs the bank first, because a name is looked up within one bank.
    const auto number = ParseParam(*bank, args[1]);
    if (!number) {
        error = command + ": unknown parameter '" + args[1] + "' (a number from 0 to 255, or a name: " +
                (*bank == Bank::Axis ? AxisParameterNames() : GlobalParameterNames()) + ")";
        return {};
    }
    long long value = 0;
    // Testing set first keeps args[2] untouched for the commands that have only two words. The
    // bounds make the later cast to int lossless: 3000000000 is refused here and not wrapped to a
    // negative value.
    if (set && !ParseNumber(args[2], INT32_MIN, INT32_MAX, value)) {
        error = "set: the value must be a 32-bit whole number, not '" + args[2] + "'";
        return {};
    }
    // Everything is captured by value, since the callable can run after this function and its
    // arguments are gone.
    return [command, bank = *bank, number = *number, value = static_cast<int>(value)](Session& session) {
        int reply = 0;
        const int port = session.port;
        const unsigned char module = session.module;
        const auto type = static_cast<unsigned char>(number);
        const bool axis = bank == Bank::Axis;
        const int result = Exchange(
            session,
            [&] {
                if (command == "get")
                    return axis ? ORVOTech_QDRV_GetAxisParam(port, module, type)
                                : ORVOTech_QDRV_GetGlobalParam(port, module, type);
                if (command == "set") return SendSetParam(port, module, bank, number, value);
                if (command == "store")
                    return axis ? ORVOTech_QDRV_StoreAxisParam(port, module, type)
                                : ORVOTech_QDRV_StoreGlobalParam(port, module, type);
                // Reached by restore, and by any other word that the tests above do not match, so
                // the caller must pass one of the four commands.
                return axis ? ORVOTech_QDRV_RestoreAxisParam(port, module, type)
                            : ORVOTech_QDRV_RestoreGlobalParam(port, module, type);
            },
            reply);
        const std::string label = ParamLabel(bank, number);
        if (result != ORVO_SUCCESS) {
            const std::string what =
                command + " " + label + (command == "set" ? " to " + std::to_string(value) : std::string());
            return Fail(session, command, what, result);
        }
        // The verb is empty for get and set, which print "axis 4 (maxspeed) = 5000"; a store
        // prints "axis 4 (maxspeed) stored: 5000".
        const char* verb = command == "store" ? "stored: " : command == "restore" ? "restored: " : "";
        session.out.Text(label + " " + (*verb ? std::string(verb) : std::string("= ")) +
                         std::to_string(reply));
        session.out.Record(JsonRecord()
                               .Add("module", session.module)
                               .Add("command", command)
                               .Add("bank", BankName(bank))
                               .Add("param", number)
                               .Add("name", ParamKey(bank, number))
                               .Add("value", reply)
                               .Result(result));
        return kExitOk;
    };
}

std::string ParameterHelp() {
    std::string text = "Parameters (a name, or any number 0 to 255):\n";
    char line[160];
    for (const Bank bank : {Bank::Axis, Bank::Global}) {
        std::snprintf(line, sizeof line, "  %-7s %-13s %6s  %-9s  %-9s  %s\n", BankName(bank), "name",
                      "number", "access", "unit", "values written");
        text += line;
        for (const ParamInfo& param : Parameters()) {
            if (param.bank != bank) continue;
            // Limits that span the whole int range are put in words. Read-only access is tested
            // before this in the choice below, so such a parameter shows "-" whatever its limits
            // are.
            const bool any = param.minimum == INT32_MIN && param.maximum == INT32_MAX;
            const std::string range =
                param.access == Access::ReadOnly ? "-"
                : any                            ? "any 32-bit value"
                      : std::to_string(param.minimum) + " to " + std::to_string(param.maximum);
            // The bank column stays blank here because the heading row of each bank already names
            // it. The column widths must match those of the heading, or the table goes out of
            // line.
            std::snprintf(line, sizeof line, "  %-7s %-13s %6d  %-9s  %-9s  %s  (%s)\n", "", param.name,
                          param.number, AccessName(param.access), *param.unit ? param.unit : "-",
                          range.c_str(), param.meaning);
            text += line;
        }
    }
    text +=
        "\nparams load writes settings alone: the read-only and state values of a file are never written\n"
        "\nExamples:\n"
        "  orvoctl get axis maxspeed          axis 4 (maxspeed) = 5000\n"
        "  orvoctl -m 2 get global id         global 66 (id) = 2\n"
        "  orvoctl set axis accel 40000\n"
        "  orvoctl --json get axis 140        {\"module\":1,\"command\":\"get\",...,\"value\":4,...}\n";
    return text;
}

std::string AxisParameterNames() {
    return orvo_params::ParameterNames(Bank::Axis);
}

std::string GlobalParameterNames() {
    return orvo_params::ParameterNames(Bank::Global);
}

}  // namespace orvoctl
