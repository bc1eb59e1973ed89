// ports: the serial devices of this machine.

#include <cstdio>

#include "OrvoMotionApi.h"
#include "orvoctl_link.h"
#include "orvoctl_platform.h"
#include "orvoctl_runner.h"

namespace orvoctl {

namespace {

// What FTDI chips hold received bytes for unless told otherwise.
constexpr int kFtdiDefaultMs = 16;

// Joins the holders into one phrase, such as "812 (orvod), 977": a holder without a name shows its
// pid alone, and each entry but the first brings its own comma. An empty list gives an empty
// string; the caller tests for that first.
std::string HolderText(const std::vector<ProcessHolding>& holders) {
    std::string text;
    for (const ProcessHolding& holder : holders) {
        if (!text.empty()) text += ", ";
        text += std::to_string(holder.pid) + (holder.name.empty() ? std::string() : " (" + holder.name + ")");
    }
    return text;
}

}  // namespace

// Checks the words and returns the listing as an action, run later with a session. On refusal it
// sets the error text and returns an empty Action.
Action ParsePorts(const Words& args, std::string& error) {
    if (!args.empty()) {
        error = "ports takes no arguments";
        return {};
    }
    return [](Session& session) {
        const std::vector<SerialPortInfo> ports = ListSerialPorts();
        for (const SerialPortInfo& port : ports) {
            // The vendor id decides: without one the column holds "-", so the row keeps its shape.
            std::string usb = port.vendorId.empty() ? "-" : port.vendorId + ":" + port.productId;
            std::string what = port.manufacturer;
            if (!port.product.empty()) what += (what.empty() ? "" : " ") + port.product;
            if (!port.serial.empty()) what += " (serial " + port.serial + ")";
            // Holders are tested first, so a held port says so even when this user may not open
            // it. "free" means that no holder was listed and mayOpen is set.
            const std::string access = !port.holders.empty() ? "held by " + HolderText(port.holders)
                                       : port.mayOpen        ? "free"
                                                             : "no access for this user";
            // A negative timer means not known and adds nothing. A timer of 1 gives ", latency
            // timer 1 ms"; from 16 up the note on slow replies follows.
            const std::string latency =
                port.latencyTimerMs < 0
                    ? std::string()
                    : ", latency timer " + std::to_string(port.latencyTimerMs) + " ms" +
                          (port.latencyTimerMs >= kFtdiDefaultMs ? " (slow: each reply waits for it)" : "");
            // A longer row is cut to 639 characters; the record below takes the strings whole.
            char line[640];
            std::snprintf(line, sizeof line, "%-14s %-12s %-10s %s%s%s%s", port.device.c_str(),
                          port.driver.empty() ? "-" : port.driver.c_str(), usb.c_str(), what.c_str(),
                          what.empty() ? "" : ", ", access.c_str(), latency.c_str());
            session.out.Text(line);
            for (const std::string& alias : port.aliases) session.out.Text("    " + alias);

            // Made as an array from the start, since a default nlohmann value is null: a port
            // without aliases gives [] in the record.
            nlohmann::ordered_json aliases = nlohmann::ordered_json::array();
            for (const std::string& alias : port.aliases) aliases.push_back(alias);
            nlohmann::ordered_json holders = nlohmann::ordered_json::array();
            for (const ProcessHolding& holder : port.holders)
                holders.push_back({{"pid", holder.pid}, {"name", holder.name}});
            // An unknown timer is null here instead of -1, so a reader of the record cannot take
            // it for a time.
            session.out.Record(
                JsonRecord()
                    .Add("command", "ports")
                    .Add("device", port.device)
                    .AddJson("aliases", aliases)
                    .Add("driver", port.driver)
                    .Add("vendor_id", port.vendorId)
                    .Add("product_id", port.productId)
                    .Add("manufacturer", port.manufacturer)
                    .Add("product", port.product)
                    .Add("serial", port.serial)
                    .Add("may_open", port.mayOpen)
                    .AddJson("held_by", holders)
                    .AddJson("latency_timer_ms", port.latencyTimerMs < 0
                                                     ? nlohmann::ordered_json()
                                                     : nlohmann::ordered_json(port.latencyTimerMs)));
        }
        // The simulator's terminal is no device of the machine, but the one that sim start mapped
        // is a port to talk to all the same.
        const auto sim = FindStartedSimulator();
        if (sim) {
            char line[640];
            std::snprintf(line, sizeof line,
                          "%-14s %-12s %-10s simulator of modules %s, pid %lld (orvoctl sim start)",
                          sim->device.c_str(), "orvo-sim", "-", sim->ids.c_str(), sim->pid);
            session.out.Text(line);
            // With session.port 3 and the device /dev/pts/5 this prints "export
            // ORVO_COM3=/dev/pts/5".
            session.out.Text("    export ORVO_COM" + std::to_string(session.port) + "=" + sim->device +
                             ", or orvoctl --sim");
            session.out.Record(JsonRecord()
                                   .Add("command", "ports")
                                   .Add("device", sim->device)
                                   .Add("driver", "orvo-sim")
                                   .Add("simulator", true)
                                   .Add("pid", sim->pid)
                                   .Add("ids", sim->ids)
                                   .Add("control_port", sim->controlPort));
        }
        // The simulator counts as one more device, so a machine without ports but with a started
        // simulator reports 1 and skips the "none found" branch.
        const std::size_t count = ports.size() + (sim ? 1 : 0);
        // Finding nothing is an answer, not a failure: it gets a record of its own, as no device
        // wrote one, and the status stays kExitOk.
        if (count == 0) {
            session.out.Text("no serial devices found (a USB adapter shows up here once it is plugged in)");
            session.out.Record(JsonRecord().Add("command", "ports").Add("found", 0));
        } else {
            session.out.Text(std::to_string(count) + (count == 1 ? " serial device" : " serial devices"));
        }
        return kExitOk;
    };
}

}  // namespace orvoctl
