/*
 * Turns the command line and an optional JSON file into one checked set of settings. A single
 * table of options drives both forms: the command line is parsed into a JSON object shaped like
 * the file, so that one reader can look a value up in either and apply the same range and the same
 * error wording. Parsing comes first and checks syntax only; loading then resets the settings,
 * reads the file, takes each value from the line before the file, and finally checks rules that
 * span several options, such as what listening off loopback requires. Loading leaves the parsed
 * command line unchanged, so it can be repeated with the same one after the file has changed. The
 * integer codes use -1 for "go on" and anything from 0 up as the process's exit code, while the
 * other helpers return false with a message.
 */
#include "DaemonOptions.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "JsonArgs.h"
#include "MqttOptions.h"
#include "OrvoMotionApi.h"
#include "PlantDb.h"

namespace orvod {

using nlohmann::json;

namespace {

// Decides how an option is registered with CLI11 and how its text becomes JSON in
// ParseCommandLine. LoadSettings does not look at it: there the reader chosen for a key (integer,
// number, text and so on) sets the type, so a row's kind and its reader must agree.
enum class Kind { text, integer, number, flag, texts, buses };

// One option: its command-line flag, its key in the file (in section "mqtt" or at the top), what
// it takes and its range. Every option is in both forms.
struct Option {
    // As typed, dashes included; NameOf also puts it in messages about values that came from the
    // command line.
    const char* flag;
    // Part of the option's identity, since keys are matched together with their section: "rate" is
    // found only in "mqtt", "history_rate" only at the top.
    const char* section;  // nullptr: the top of the file
    // Top-level keys are spelled with underscores (reply_window), those in "mqtt" with dashes
    // (client-id). CheckKeys compares them exactly, so changing one makes existing files fail with
    // an unknown key.
    const char* key;
    Kind kind;
    // Inclusive bounds applied by the integer and number readers in LoadSettings; the other kinds
    // carry 0, 0, which nothing reads. Whole numbers go through double here, which is exact for
    // bounds of this size.
    double low, high;
    const char* help;
};

// The table is built on first use and lives to the end of the program, so references to its rows
// stay valid. A new option needs a row here and a read in LoadSettings; with the row alone it
// would be accepted from both forms and then have no effect.
const std::vector<Option>& Options() {
    static const std::vector<Option> options = {
        {"--bus", nullptr, "buses", Kind::buses, 0, 0,
         "a bus: port=N[,device=PATH][,baud=B][,tcp=TCPPORT][,departed=POLICY][,rate=SAMPLES] (tcp=0: any "
         "free port; departed: as --departed, for this bus; rate: its --history-rate); in the file a list "
         "of {\"port\", \"device\", \"baud\", \"tcp\", \"departed\", \"rate\"}"},
        {"--listen", nullptr, "listen", Kind::text, 0, 0,
         "address of the frame ports and the API (default 127.0.0.1)"},
        {"--http", nullptr, "http", Kind::integer, -1, 65535,
         "TCP port of the API and dashboard (0: any free port, -1: none)"},
        {"--allow", nullptr, "allow", Kind::texts, 0, 0,
         "client network allowed on the frame ports besides loopback, e.g. 10.0.0.0/24"},
        {"--token-file", nullptr, "token_file", Kind::text, 0, 0,
         "file holding the API token, readable by its owner only (else ORVO_DAEMON_TOKEN)"},
        {"--without-token", nullptr, "without_token", Kind::text, 0, 0,
         "what callers without the token get: read-only or closed"},
        {"--origin", nullptr, "origins", Kind::texts, 0, 0,
         "another Origin allowed to use the API from a browser, e.g. http://cell3:8485 (also lets requests "
         "name the daemon as that host)"},
        {"--timeout", nullptr, "timeout", Kind::integer, 1, 60000,
         "reply time-out of one exchange on the bus, ms (default 100)"},
        {"--reply-window", nullptr, "reply_window", Kind::integer, 0, 3600000,
         "a frame client's reply is dropped when it comes later than this after its command, ms (default 90: "
         "the library's 100 ms time-out starts before the daemon reads the command; 0: never)"},
        {"--busy-poll", nullptr, "busy_poll", Kind::integer, 0, 1000,
         "after an exchange a bus's thread looks this long for its next command before it sleeps, us: CPU "
         "spent to save the daemon's wake-up per exchange for a client that polls in a loop; the window "
         "opens only while commands come that soon (default 0: sleep at once)"},
        {"--departed", nullptr, "departed", Kind::text, 0, 0,
         "what becomes of motion a client started when it goes (WebSocket closed, frame client "
         "disconnected): stop (default: its rotations and jogs stop), stop-all (its moves and reference "
         "searches too) or leave; for every bus that does not say"},
        {"--jog-deadman-ms", nullptr, "jog_deadman_ms", Kind::integer, 50, 10000,
         "a jog stops when its renewals stop for longer than this, ms (default 300; the dashboard renews "
         "every 100 ms)"},
        {"--state-file", nullptr, "state_file", Kind::text, 0, 0,
         "the record of the modules the daemon has set moving, for `orvod --stop-recorded` after it died "
         "(default: $STATE_DIRECTORY/orvod-moving.json, else beside --config, else none; off: none)"},
        {"--web-root", nullptr, "web_root", Kind::text, 0, 0, "folder of the dashboard's files"},
        {"--http-header-timeout", nullptr, "http_header_timeout", Kind::integer, 100, 600000,
         "a request must arrive whole within this, ms (default 10000)"},
        {"--http-idle-timeout", nullptr, "http_idle_timeout", Kind::integer, 100, 86400000,
         "an idle kept-alive connection is closed after this, ms (default 60000)"},
        {"--http-connections", nullptr, "http_connections", Kind::integer, 1, 100000,
         "connections to the API at once, WebSockets included (default 128; at most half the descriptors)"},
        {"--http-per-peer", nullptr, "http_per_peer", Kind::integer, 1, 100000,
         "connections to the API at once from one address (default 32)"},
        {"--history", nullptr, "history", Kind::text, 0, 0,
         "the history database (samples, events, captures): a file, or off (default: orvod-history.sqlite3 "
         "in $STATE_DIRECTORY, else beside --config, else in the working directory)"},
        {"--history-max-age", nullptr, "history_max_age", Kind::number, 0.001, 36500,
         "history older than this is deleted, days (default 30)"},
        {"--history-max-size", nullptr, "history_max_size", Kind::integer, 1, 16777216,
         "the history's rows are kept within this, MiB, the oldest samples deleted first (default 1024)"},
        {"--history-rate", nullptr, "history_rate", Kind::number, 0, 1000,
         "status samples recorded of each known module per second (default 10; 0: none); a bus's own with "
         "rate= in --bus"},
        {"--mqtt", "mqtt", "url", Kind::text, 0, 0,
         "publish to and take commands from an MQTT broker: mqtt://HOST[:PORT] or mqtts://...; several, "
         "separated by commas, are tried in turn"},
        {"--mqtt-protocol", "mqtt", "protocol", Kind::text, 0, 0,
         "auto (default: MQTT 5, or 3.1.1 when the broker refuses it), 5 or 3.1.1"},
        {"--mqtt-ca", "mqtt", "ca", Kind::text, 0, 0,
         "CA file that signed the broker's certificate (mqtts://)"},
        {"--mqtt-cert", "mqtt", "cert", Kind::text, 0, 0,
         "client certificate, when the broker asks for one (mqtts://)"},
        {"--mqtt-key", "mqtt", "key", Kind::text, 0, 0, "the client certificate's key"},
        {"--mqtt-credentials", "mqtt", "credentials", Kind::text, 0, 0,
         "file with the broker's user name on line 1 and password on line 2 (else ORVO_MQTT_USER and "
         "ORVO_MQTT_PASSWORD)"},
        {"--mqtt-client-id", "mqtt", "client-id", Kind::text, 0, 0, "MQTT client id (default orvod-MACHINE)"},
        {"--mqtt-machine", "mqtt", "machine", Kind::text, 0, 0,
         "this machine's name in the topics (default the host name)"},
        {"--mqtt-accept", "mqtt", "accept", Kind::text, 0, 0,
         "commands taken from the broker: read-only (default), or a list of stop, motion, parameters, all"},
        // The broker's ranges are checked with the rest of its settings (MqttCommandLine::Resolve).
        {"--mqtt-rate", "mqtt", "rate", Kind::number, -1e300, 1e300,
         "status samples of each module per second (default 1)"},
        {"--mqtt-heartbeat", "mqtt", "heartbeat", Kind::number, -1e300, 1e300,
         "an unchanged status is published again this often, s (default 30)"},
        {"--mqtt-keepalive", "mqtt", "keepalive", Kind::integer, INT32_MIN, INT32_MAX,
         "MQTT keep-alive, s (default 30)"},
        {"--mqtt-retry-max", "mqtt", "retry-max", Kind::number, -1e300, 1e300,
         "longest wait between reconnection attempts, s (default 30)"},
        {"--mqtt-plant", "mqtt", "plant", Kind::flag, 0, 0,
         "follow every machine's status on the broker and show them on the dashboard's plant page"},
        {"--mqtt-plant-db", "mqtt", "plant-db", Kind::text, 0, 0,
         "the plant page's trends from orvo-historian's PostgreSQL: env (libpq's PGHOST, PGDATABASE, "
         "PGUSER, PGPASSFILE) or a file holding a conninfo string, readable by its owner only"},
        {"--mqtt-scan", "mqtt", "scan", Kind::integer, INT32_MIN, INT32_MAX,
         "module ids 1 to N probed at start (default 16)"},
        {"--sparkplug-group", "mqtt", "sparkplug-group", Kind::text, 0, 0,
         "also be a Sparkplug B edge node in this group (spBv1.0/GROUP/...), each module a device"},
        {"--sparkplug-node", "mqtt", "sparkplug-node", Kind::text, 0, 0,
         "the edge node's id in Sparkplug (default the machine name)"},
        {"--homeassistant-prefix", "mqtt", "homeassistant-prefix", Kind::text, 0, 0,
         "publish Home Assistant discovery configs under this prefix (usually homeassistant)"},
        {"--mqtt-backlog", "mqtt", "backlog", Kind::integer, 0, 1000000,
         "status changes kept while the broker is away and sent after, marked historical (default 1000; "
         "beyond, the oldest are dropped; 0: none)"},
        {"--mqtt-plant-max", "mqtt", "plant-max", Kind::integer, 1, 100000,
         "machines the plant page follows; more are ignored (default 256)"},
        {"--mqtt-plant-expire", "mqtt", "plant-expire", Kind::number, 10, 86400 * 7,
         "a machine or module the plant page has not heard from this long is dropped from it, s (default "
         "300)"},
    };
    return options;
}

// A whole integer in decimal, or nothing: "12x", "" and "1e3" are no integer.
bool ParseInteger(const std::string& text, int64_t& value) {
    // The longest 64-bit value, -9223372036854775808, has exactly 20 characters, so anything
    // longer cannot fit or is padded with zeros.
    if (text.empty() || text.size() > 20) return false;
    size_t start = text[0] == '-' ? 1 : 0;
    // Checked before strtoll because strtoll itself would skip leading spaces, accept a plus sign
    // and stop quietly at the first odd character. A lone "-" is refused here too.
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos)
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = parsed;
    return true;
}

// "port=3,device=/dev/ttyUSB0,baud=115200,tcp=4003" in the file's form.
bool BusFromText(const std::string& text, json& bus, std::string& error) {
    // Only the syntax and the key names are checked here; ranges, and whether the port is there at
    // all, are left to BusFromJson, which sees file entries and these in the same form. An empty
    // text therefore gives an empty object and is refused later for its missing port.
    std::stringstream stream(text);
    std::string item;
    bus = json::object();
    // Commas separate items with no way to escape one, so a device path containing a comma can be
    // given only in the file. An empty item between two commas is refused as not key=value, while
    // a single comma at the end is ignored by getline.
    while (std::getline(stream, item, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--bus " + text + ": " + item + " is not key=value";
            return false;
        }
        // Splits at the first '=' only, so a value may contain more of them. A key given twice
        // keeps its last value: "port=3,port=4" is port 4.
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        int64_t number = 0;
        if (key == "device") {
            bus[key] = value;
        } else if (key == "departed") {
            bus[key] = value;
        } else if (key == "port" || key == "baud" || key == "tcp") {
            if (!ParseInteger(value, number)) {
                error = "--bus " + text + ": " + key + " needs a number";
                return false;
            }
            bus[key] = number;
        } else if (key == "rate") {
            char* end = nullptr;
            double rate = std::strtod(value.c_str(), &end);
            // strtod leaves end at the first character it did not use, so "5x" stops at the x and
            // is refused. An empty value has to be tested apart, because there end already points
            // at the terminator.
            if (value.empty() || *end) {
                error = "--bus " + text + ": rate needs a number";
                return false;
            }
            bus[key] = rate;
        } else {
            error = "--bus " + text + ": unknown key " + key + " (port, device, baud, tcp, departed, rate)";
            return false;
        }
    }
    return true;
}

// Reads one bus over the values config already holds: a key that is absent keeps what the caller
// put there, which is how the general departed policy reaches a bus that names none. The where
// text opens each message, for example "--bus" or "orvod.json: buses[1]".
bool BusFromJson(const json& entry, const std::string& where, BusConfig& config, std::string& error) {
    JsonArgs args(entry, where);
    // Refuses misspelled keys inside a bus object, which CheckKeys does not look into.
    args.OnlyKeys({"port", "device", "baud", "tcp", "departed", "rate"});
    // The port is the one required key; the readers collect their first complaint in args, and it
    // is examined once at the end.
    args.Integer("port", 0, 255, config.nPortNum, true);
    args.String("device", config.device);
    args.Integer("baud", 1, 4000000, config.nBaud);
    args.Integer("tcp", -1, 65535, config.nFramePort);
    args.Number("rate", 0, 1000, config.historyRate);
    // Starts as the name of the policy config already has, so a bus without the key ends with the
    // same policy.
    std::string departed = DepartedName(config.departed);
    if (args.String("departed", departed, false, 16) && !ParseDeparted(departed, config.departed)) {
        error = where + ": departed: " + DepartedChoices();
        return false;
    }
    // Comes after the departed test, so an unknown policy name is reported before a fault in
    // another key.
    if (!args.Ok()) {
        // "port=N is missing" as the command line has always said it.
        error = where + ": " + (args.Error() == "port: missing" ? "port=N is missing" : args.Error());
        return false;
    }
    return true;
}

// Finds the dashboard's files relative to the executable, not the working directory, so the daemon
// can be started from anywhere. With the program at /usr/bin/orvod it tries /usr/bin/web first and
// otherwise gives /usr/bin/../share/orvod/web, without testing that this second folder exists.
std::string DefaultWebRoot() {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // Without /proc the location is unknown, and the folder falls back to one relative to the
    // working directory.
    if (length <= 0) return "web";
    // readlink does not write a terminating zero, so the string is built from the returned length.
    std::string dir(self, static_cast<size_t>(length));
    dir.resize(dir.rfind('/'));
    std::ifstream besides(dir + "/web/index.html");
    if (besides) return dir + "/web";  // the build tree
    return dir + "/../share/orvod/web";
}

// Where a value came from, for the message about it.
std::string NameOf(const Option& option, bool fromLine, const std::string& file) {
    if (fromLine) return option.flag;
    return file + ": " + (option.section ? std::string(option.section) + "." : "") + option.key;
}

// Every key of the file is an option's; a typo is refused, named.
bool CheckKeys(const json& config, const std::string& file, std::string& error) {
    for (const auto& item : config.items()) {
        // "mqtt" names a section and has no row of its own in the table, so it must be let through
        // here.
        bool known = item.key() == "mqtt";
        // Only options without a section count at the top, so "url" outside "mqtt" is refused even
        // though the table has that key.
        for (const Option& option : Options()) known |= !option.section && item.key() == option.key;
        if (!known) {
            error = file + ": unknown key " + item.key();
            return false;
        }
    }
    // The test must come first: the object is const, and operator[] on a const JSON object must
    // not be used with a key it lacks.
    if (!config.contains("mqtt")) return true;
    if (!config["mqtt"].is_object()) {
        error = file + ": mqtt: an object of the --mqtt options";
        return false;
    }
    for (const auto& item : config["mqtt"].items()) {
        bool known = false;
        for (const Option& option : Options()) known |= option.section && item.key() == option.key;
        if (!known) {
            error = file + ": unknown key " + item.key() + " in mqtt";
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns -1 when the daemon should go on, else the exit code: CLI11's own for a parse error or
// for --help and --version, and 2 for a value that is malformed. Ranges are not checked here:
// "--http 70000" passes and is refused in LoadSettings, against the 65535 in the table.
int ParseCommandLine(int argc, char** argv, CommandLine& line) {
    CLI::App app{"orvod: shares drive-module buses among many programs, with a JSON API and a web dashboard"};
    app.set_version_flag("--version", "orvod " ORVO_VERSION_STRING);
    app.add_flag("--stop-recorded", line.bStopRecorded,
                 "do not serve: stop every module on the record of moving modules (--state-file), straight "
                 "through the device, as after the daemon was killed; the service's ExecStopPost");
    app.add_option("--config", line.configFile,
                   "a JSON file of the same settings: each option's name without the dashes, '-' as '_' "
                   "(\"reply_window\"), the broker's in \"mqtt\" without \"mqtt-\"; the command line wins");
    // One slot per table row, sized before any option is added: CLI11 keeps a reference to each
    // slot until parse, so the vector must not grow in between. The same index ties a slot, its
    // row and its entry in added together.
    std::vector<std::vector<std::string>> texts(Options().size());
    std::vector<bool> flags(Options().size());
    std::vector<CLI::Option*> added;
    for (size_t i = 0; i < Options().size(); ++i) {
        const Option& option = Options()[i];
        if (option.kind == Kind::flag) {
            added.push_back(app.add_flag_callback(
                option.flag, [&flags, i] { flags[i] = true; }, option.help));
        } else if (option.kind == Kind::texts || option.kind == Kind::buses) {
            // These kinds gather every value given, so --bus and --allow can be repeated.
            added.push_back(app.add_option(option.flag, texts[i], option.help));
        } else {
            // The target is a vector, which would otherwise gather several values; expected(1)
            // keeps each use to one argument and TakeLast lets a later use win, so "--http 80
            // --http 90" gives 90.
            added.push_back(app.add_option(option.flag, texts[i], option.help)
                                ->expected(1)
                                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by this exception; exit prints the text that
        // belongs to it and returns the code, which is 0 for those two.
        return app.exit(e);
    }
    for (size_t i = 0; i < Options().size(); ++i) {
        const Option& option = Options()[i];
        // Options that were not given stay out of line.given altogether. Storing a default here
        // would hide the file's value, because the line is looked up first.
        if (added[i]->count() == 0) continue;
        json value;
        std::string error;
        // A flag has no text in its slot, and back() on an empty vector is undefined.
        const std::string last = texts[i].empty() ? std::string() : texts[i].back();
        switch (option.kind) {
            case Kind::flag:
                value = true;
                break;
            case Kind::text:
                value = last;
                break;
            case Kind::texts:
                value = texts[i];
                break;
            case Kind::integer: {
                int64_t number = 0;
                if (!ParseInteger(last, number)) {
                    std::cerr << "orvod: " << option.flag << " " << last << ": not an integer\n";
                    return 2;
                }
                value = number;
                break;
            }
            case Kind::number: {
                char* end = nullptr;
                double number = std::strtod(last.c_str(), &end);
                // Both tests are needed: trailing text such as "30s" leaves end at the s, while an
                // empty text leaves it at the terminator as a full match would.
                if (last.empty() || *end) {
                    std::cerr << "orvod: " << option.flag << " " << last << ": not a number\n";
                    return 2;
                }
                value = number;
                break;
            }
            case Kind::buses:
                // All --bus texts together become one array, the same shape as "buses" in the
                // file.
                value = json::array();
                for (const std::string& text : texts[i]) {
                    json bus;
                    if (!BusFromText(text, bus, error)) {
                        std::cerr << "orvod: " << error << "\n";
                        return 2;
                    }
                    value.push_back(bus);
                }
                break;
        }
        // Builds the same nesting as the file: "--mqtt-rate 2 --http 0" becomes {"mqtt": {"rate":
        // 2}, "http": 0}.
        if (option.section) {
            line.given[option.section][option.key] = value;
        } else {
            line.given[option.key] = value;
        }
    }
    return -1;
}

// Fills settings from scratch and returns false with the first fault found. By then settings may
// be partly filled, so a caller that already runs on good settings should load into a separate
// object and take it over only on true.
bool LoadSettings(const CommandLine& line, DaemonSettings& settings, std::string& error) {
    // Starts from the defaults so that nothing from an earlier load survives, such as buses, which
    // are appended below.
    settings = DaemonSettings();
    settings.configFile = line.configFile;
    json file = json::object();
    const std::string& name = line.configFile;
    if (!name.empty()) {
        std::ifstream in(name);
        // The last argument turns exceptions off: a syntax error gives a discarded value, tested
        // on the next line, instead of a throw.
        file = json::parse(in, nullptr, false);
        if (!in || file.is_discarded() || !file.is_object()) {
            error = name + " is not a JSON object";
            return false;
        }
        if (!CheckKeys(file, name, error)) return false;
    }
    // Keeps the file's values as written, without those of the command line merged in.
    settings.fileValues = file;
    // Reads one option's value, from the command line if it was given there, else from the file.
    auto read = [&](const Option& option, auto&& take) -> bool {
        const json* from = &line.given;
        bool fromLine = true;
        auto find = [&](const json& root) -> const json* {
            const json* section =
                option.section ? (root.contains(option.section) ? &root[option.section] : nullptr) : &root;
            return section && section->contains(option.key) ? &(*section)[option.key] : nullptr;
        };
        const json* value = find(*from);
        if (!value) {
            value = find(file);
            fromLine = false;
        }
        if (!value) return true;
        // Wraps the value in an object with just this key, so JsonArgs can check it as it checks
        // any other named argument.
        json holder = {{option.key, *value}};
        JsonArgs args(holder);
        if (!take(args, option.key) || !args.Ok()) {
            // Errors from JsonArgs begin with the key and a colon, as in "port: missing". The part
            // after the colon and space is kept and put behind the name the user wrote, such as
            // "--timeout" or "orvod.json: timeout".
            std::string message = args.Error();
            message = message.substr(message.find(':') + 2);  // the key, named below in its form
            error = NameOf(option, fromLine, name) + ": " + message;
            return false;
        }
        return true;
    };
    // Without a section it matches top-level options only, so a call that leaves out "mqtt" for a
    // broker key ends in the abort below on every run, not just for some inputs.
    auto option = [&](const char* key, const char* section = nullptr) -> const Option& {
        for (const Option& o : Options()) {
            if (std::string(o.key) == key &&
                (section ? o.section && std::string(o.section) == section : !o.section))
                return o;
        }
        std::abort();  // a key missing from the table is a fault of this file
    };
    // The field's type is left open because the settings mix integer types; the bounds come from
    // the table row, so a limit is changed there and not at the call.
    auto integer = [&](const char* key, auto& field, const char* section = nullptr) {
        const Option& o = option(key, section);
        return read(o, [&](JsonArgs& args, const char* k) {
            return args.Integer(k, static_cast<int64_t>(o.low), static_cast<int64_t>(o.high), field);
        });
    };
    auto number = [&](const char* key, double& field, const char* section = nullptr) {
        const Option& o = option(key, section);
        return read(o, [&](JsonArgs& args, const char* k) { return args.Number(k, o.low, o.high, field); });
    };
    auto text = [&](const char* key, std::string& field, const char* section = nullptr,
                    std::initializer_list<const char*> choices = {}) {
        return read(option(key, section), [&](JsonArgs& args, const char* k) {
            return args.String(k, field, false, 4096, choices);
        });
    };
    auto texts = [&](const char* key, std::vector<std::string>& field) {
        return read(option(key), [&](JsonArgs& args, const char* k) { return args.StringList(k, field); });
    };
    auto flag = [&](const char* key, bool& field, const char* section) {
        return read(option(key, section),
                    [&](JsonArgs& args, const char* k) { return args.Boolean(k, field); });
    };

    std::string tokenFile, withoutToken = "read-only", departed = "stop";
    std::vector<std::string> allowTexts;
    // These settings have chrono types, which JsonArgs cannot fill, so they pass through plain
    // integers. Starting from the current values means that an option nobody gave is written back
    // unchanged.
    int64_t headerMs = settings.httpLimits.headerTimeout.count(),
            idleMs = settings.httpLimits.idleTimeout.count();
    MqttCommandLine mqtt;
    // The option is in days and the setting is a duration, hence the 86400 seconds of a day here
    // and again on the way back.
    double maxAgeDays = std::chrono::duration<double>(settings.historyMaxAge).count() / 86400;
    // Shifting by 20 bits converts between bytes and MiB: 1024 MiB is 1073741824 bytes.
    int64_t maxSizeMiB = static_cast<int64_t>(settings.historyMaxBytes >> 20);
    std::string plantDb;
    // The chain stops at the first read that fails, so error describes that one option and the
    // order here decides which of several faults is reported.
    bool ok =
        text("listen", settings.listen) && integer("http", settings.httpPort) && texts("allow", allowTexts) &&
        text("token_file", tokenFile) &&
        text("without_token", withoutToken, nullptr, {"read-only", "closed"}) &&
        texts("origins", settings.access.origins) && integer("timeout", settings.timeoutMs) &&
        integer("reply_window", settings.replyWindowMs) && text("web_root", settings.webRoot) &&
        text("departed", departed) && integer("jog_deadman_ms", settings.jogDeadmanMs) &&
        text("state_file", settings.stateFile) && integer("http_header_timeout", headerMs) &&
        integer("http_idle_timeout", idleMs) &&
        integer("http_connections", settings.httpLimits.nMaxConnections) &&
        integer("http_per_peer", settings.httpLimits.nMaxPerPeer) && text("url", mqtt.url, "mqtt") &&
        text("ca", mqtt.caFile, "mqtt") && text("cert", mqtt.certFile, "mqtt") &&
        text("key", mqtt.keyFile, "mqtt") && text("credentials", mqtt.credentialsFile, "mqtt") &&
        text("client-id", mqtt.clientId, "mqtt") && text("machine", mqtt.machine, "mqtt") &&
        text("accept", mqtt.accept, "mqtt") && number("rate", mqtt.rate, "mqtt") &&
        number("heartbeat", mqtt.heartbeatS, "mqtt") && integer("keepalive", mqtt.nKeepAliveS, "mqtt") &&
        number("retry-max", mqtt.retryMaxS, "mqtt") && flag("plant", mqtt.bPlant, "mqtt") &&
        integer("scan", mqtt.nScanMax, "mqtt") &&
        text("protocol", mqtt.protocol, "mqtt", {"auto", "5", "3.1.1"}) &&
        integer("backlog", mqtt.nBacklog, "mqtt") && integer("plant-max", mqtt.nPlantMax, "mqtt") &&
        number("plant-expire", mqtt.plantExpireS, "mqtt") && integer("busy_poll", settings.busyPollUs) &&
        text("history", settings.history) && number("history_max_age", maxAgeDays) &&
        integer("history_max_size", maxSizeMiB) && number("history_rate", settings.historyRate) &&
        text("sparkplug-group", mqtt.sparkplugGroup, "mqtt") &&
        text("sparkplug-node", mqtt.sparkplugNode, "mqtt") &&
        text("homeassistant-prefix", mqtt.homeAssistantPrefix, "mqtt") && text("plant-db", plantDb, "mqtt");
    if (!ok) return false;
    // Cut to whole seconds: the smallest age allowed, 0.001 days, is 86.4 s and becomes 86 s.
    settings.historyMaxAge = std::chrono::seconds(static_cast<int64_t>(maxAgeDays * 86400));
    settings.historyMaxBytes = static_cast<uint64_t>(maxSizeMiB) << 20;
    settings.httpLimits.headerTimeout = std::chrono::milliseconds(headerMs);
    settings.httpLimits.idleTimeout = std::chrono::milliseconds(idleMs);

    // The buses: a list of objects in the file, of --bus texts on the command line (already in
    // the file's form).
    bool busesFromLine = line.given.contains("buses");
    const json* buses =
        busesFromLine ? &line.given["buses"] : (file.contains("buses") ? &file["buses"] : nullptr);
    if (buses) {
        // Can fail only for the file, since ParseCommandLine always builds an array.
        if (!buses->is_array()) {
            error = name + ": buses: a list of {\"port\", \"device\", \"baud\", \"tcp\", \"rate\"}";
            return false;
        }
        // The general policy is settled before the loop because each bus starts from it and
        // BusFromJson then overrides it where the bus names its own.
        Departed policy = Departed::Stop;
        if (!ParseDeparted(departed, policy)) {
            error =
                NameOf(option("departed"), line.given.contains("departed"), name) + ": " + DepartedChoices();
            return false;
        }
        for (size_t i = 0; i < buses->size(); ++i) {
            BusConfig config;
            config.departed = policy;
            std::string where = busesFromLine ? "--bus" : name + ": buses[" + std::to_string(i) + "]";
            if (!BusFromJson((*buses)[i], where, config, error)) return false;
            // A port number identifies a bus, so a second bus with port 3 is refused with "COM3 is
            // given twice", even if its device differs.
            for (const BusConfig& other : settings.buses) {
                if (other.nPortNum == config.nPortNum) {
                    error = "COM" + std::to_string(config.nPortNum) + " is given twice";
                    return false;
                }
            }
            settings.buses.push_back(config);
        }
    }
    // Catches both a missing list and an empty one.
    if (settings.buses.empty()) {
        error = "no bus given (--bus port=N,... or --config FILE)";
        return false;
    }

    Access& access = settings.access;
    access.bClosedWithoutToken = withoutToken == "closed";
    for (const std::string& text : allowTexts) {
        Network network;
        if (!ParseNetwork(text, network)) {
            error = "--allow " + text + " is not a network (10.0.0.0/24, 192.168.1.7, fd00::/8)";
            return false;
        }
        access.allowed.push_back(network);
    }
    // Must run before the loopback test below, which asks whether a token was found.
    if (!LoadToken(tokenFile, access.token, error)) return false;
    boost::system::error_code addressError;
    // Takes literal addresses only; a host name such as localhost is refused, as nothing is looked
    // up here.
    boost::asio::ip::address address = boost::asio::ip::make_address(settings.listen, addressError);
    if (addressError) {
        error = "--listen " + settings.listen + " is not an address";
        return false;
    }
    bool anyFramePort = false;
    // 0 counts as a frame port, since it asks for any free one; only a negative number means that
    // the bus has none.
    for (const BusConfig& c : settings.buses) anyFramePort |= c.nFramePort >= 0;
    if (!address.is_loopback()) {
        // Raw frames carry no credentials: off loopback, who may send them must be said.
        if (anyFramePort && access.allowed.empty()) {
            error = "listening on " + settings.listen +
                    " needs --allow with the client networks for the frame ports";
            return false;
        }
        // With the HTTP port at -1 there is no API to guard, so no token is asked for.
        if (settings.httpPort >= 0 && access.token.empty()) {
            error =
                "listening on " + settings.listen + " needs an API token (--token-file or ORVO_DAEMON_TOKEN)";
            return false;
        }
    }
    if (settings.webRoot.empty()) settings.webRoot = DefaultWebRoot();
    if (mqtt.url.empty() && (!mqtt.sparkplugGroup.empty() || !mqtt.homeAssistantPrefix.empty())) {
        error = "--sparkplug-group and --homeassistant-prefix need a broker: --mqtt URL";
        return false;
    }
    // The URL alone decides whether MQTT is used. Resolve then turns the raw options into the
    // client's and the bridge's settings and applies the limits that the table leaves open.
    settings.bMqtt = !mqtt.url.empty();
    if (settings.bMqtt && !mqtt.Resolve(settings.mqttSettings, settings.mqttOptions, error)) return false;
    if (!plantDb.empty()) {
        // The trends belong to the plant page, which needs both a broker and --mqtt-plant, so the
        // database option alone is refused.
        if (!settings.bMqtt || !mqtt.bPlant) {
            error = "--mqtt-plant-db goes with --mqtt URL --mqtt-plant";
            return false;
        }
        // The optional must hold a string before LoadConninfo can fill it through the reference.
        // It stays empty when no database was asked for.
        settings.plantConninfo.emplace();
        if (!orvo_plant::LoadConninfo(plantDb, "--mqtt-plant-db", *settings.plantConninfo, error))
            return false;
    }
    return true;
}

// Joins the two steps for program start, printing a loading fault to stderr with exit code 2. A
// result of 0, as after --help, also means stop, so the caller must test for -1 and not for zero.
// --stop-recorded gets no shortcut here: its settings are loaded and checked in full, so it too
// needs a bus.
int ParseDaemonOptions(int argc, char** argv, CommandLine& line, DaemonSettings& settings) {
    int code = ParseCommandLine(argc, argv, line);
    if (code >= 0) return code;
    std::string error;
    if (!LoadSettings(line, settings, error)) {
        std::cerr << "orvod: " << error << "\n";
        return 2;
    }
    return -1;
}

}  // namespace orvod
