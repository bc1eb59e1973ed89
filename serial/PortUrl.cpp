/*
 * Turns a port's name into a PortUrl in one pass, and refuses the whole name at the first part it
 * cannot read. The text is cut at its first '?': the left side gives the transport with a device
 * path or a host and port, the right side a list of options split at '&'. Each option is applied
 * to the same PortUrl, whose unset fields also serve to detect repeats. Rules that span several
 * options are checked last, once all of them are known.
 */
#include "PortUrl.h"

#include <cstdlib>
#include <vector>

namespace orvo {

namespace {

// Decimal digits only, so a sign, a space or a hex prefix fails; value is written only on success.
// Ten digits at most keep n far below the 64-bit limit, and the range is compared before
// narrowing: "4294967296" passes the length test but is above any 32-bit high.
bool ParseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < low || n > high) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes, so that a trace path may hold '&', '=' or '%'.
bool PercentDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A cut-off escape such as "%2" gets -1 for the missing digit, without reading past the
        // end. "%26" gives 2 and 6, so 2 * 16 + 6 = 38, the '&'.
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        const char c = static_cast<char>(high * 16 + low);
        // A NUL would end the path early wherever it is used as a C string.
        if (c == '\0') return false;
        out += c;
        i += 2;
    }
    return true;
}

// A flag: bare, or =on / =off.
bool ParseSwitch(const std::string& value, bool hasValue, bool& on) {
    if (!hasValue || value == "on") {
        on = true;
        return true;
    }
    if (value == "off") {
        on = false;
        return true;
    }
    return false;
}

// Writes to url only when both host and port are good. The port is required; there is no default.
bool ParseHostPort(const std::string& text, PortUrl& url) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // The length is tested before the character after ']' is read. In "[::1]:4001" close is 4,
        // so the host is the 3 characters from 1 and the port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
    } else {
        // The last colon splits off the port, so "::1:4001" leaves "::1" as the host, which the
        // character check below then refuses for its colons.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A host name or an IPv4 address; an IPv6 literal goes in brackets.
        if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos)
            return false;
    }
    uint32_t number = 0;
    if (host.empty() || !ParseNumber(port, 1, 65535, number)) return false;
    url.host = host;
    url.port = static_cast<uint16_t>(number);
    return true;
}

// Needs a url that started from its defaults: a field that already holds a value counts as a
// repeated option. On false, url may keep what earlier options set.
bool ApplyOption(const std::string& item, PortUrl& url, bool& keepAliveSeen) {
    const size_t eq = item.find('=');
    const bool hasValue = eq != std::string::npos;
    // Without '=' eq is npos, and substr then takes the whole item as the name.
    const std::string name = item.substr(0, eq);
    const std::string value = hasValue ? item.substr(eq + 1) : std::string();
    auto once = [](auto& field) { return !field.has_value(); };
    bool on = false;
    uint32_t number = 0;
    if (name == "rs485") {
        // Unlike the two RTS flags, a bare "rs485" is refused; it has to say on or off.
        if (!hasValue || !once(url.rs485) || !ParseSwitch(value, true, on)) return false;
        url.rs485 = on;
    } else if (name == "rts-on-send") {
        if (!once(url.rtsOnSend) || !ParseSwitch(value, hasValue, on)) return false;
        url.rtsOnSend = on;
    } else if (name == "rts-after-send") {
        if (!once(url.rtsAfterSend) || !ParseSwitch(value, hasValue, on)) return false;
        url.rtsAfterSend = on;
    } else if (name == "delay-before") {
        if (!once(url.delayBeforeMs) || !ParseNumber(value, 0, kMaxRs485DelayMs, number)) return false;
        url.delayBeforeMs = number;
    } else if (name == "delay-after") {
        if (!once(url.delayAfterMs) || !ParseNumber(value, 0, kMaxRs485DelayMs, number)) return false;
        url.delayAfterMs = number;
    } else if (name == "latency") {
        if (!once(url.latencyMs) || !ParseNumber(value, kMinLatencyMs, kMaxLatencyMs, number)) return false;
        url.latencyMs = number;
    } else if (name == "keepalive") {
        // keepAliveS has a default, so its value cannot show whether the option was given; the
        // flag can.
        if (keepAliveSeen) return false;
        keepAliveSeen = true;
        // Zero is spelled "off" only: "keepalive=0" falls below the range's 1 and is refused.
        if (value == "off")
            url.keepAliveS = 0;
        else if (ParseNumber(value, 1, kMaxKeepAliveS, number))
            url.keepAliveS = number;
        else
            return false;
    } else if (name == "echo") {
        if (value == "drop")
            url.echoDrop = true;
        else if (value != "off")
            return false;
    } else if (name == "trace") {
        // An empty path means no trace, so it marks the option as not yet given, and "trace=" is
        // refused after decoding.
        if (!url.tracePath.empty() || !PercentDecode(value, url.tracePath) || url.tracePath.empty())
            return false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// url is reset first and may be partly filled on false; its text is set only on success.
bool ParsePortUrl(const std::string& text, PortUrl& url) {
    url = PortUrl{};
    if (text.empty()) return false;
    const size_t question = text.find('?');
    const std::string base = text.substr(0, question);
    // Only the part before '?' is searched, so a "://" inside an option's value does not turn a
    // device path into a URL.
    const size_t scheme = base.find("://");
    if (scheme == std::string::npos) {
        url.transport = PortTransport::Device;
        url.path = base;
        if (url.path.empty()) return false;
    } else {
        const std::string name = base.substr(0, scheme);
        if (name.empty() || !TransportForScheme(name, url.transport)) return false;
        if (!ParseHostPort(base.substr(scheme + 3), url)) return false;
    }
    bool keepAliveSeen = false;
    if (question != std::string::npos) {
        const std::string query = text.substr(question + 1);
        std::vector<std::string> items;
        size_t start = 0;
        // Empty pieces are kept so that the loop below can refuse them: "a&&b", a trailing '&' and
        // a bare '?' all fail.
        for (;;) {
            const size_t amp = query.find('&', start);
            items.push_back(query.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
        int echoSeen = 0;  // echo may be given once, like every other option
        for (const std::string& item : items) {
            if (item.empty()) return false;
            // Counted here because echoDrop stays false after "echo=off", so the field cannot
            // reveal a repeat.
            if (item.compare(0, 5, "echo=") == 0 && ++echoSeen > 1) return false;
            if (!ApplyOption(item, url, keepAliveSeen)) return false;
        }
    }
    // These test whether an option was given, not its value: "delay-before=0" counts. Checking
    // after the loop makes the order of options irrelevant, so "rts-on-send&rs485=on" is accepted.
    const bool rs485Detail = url.rtsOnSend || url.rtsAfterSend || url.delayBeforeMs || url.delayAfterMs;
    // Even "rs485=off" is refused on a network transport.
    if (url.transport != PortTransport::Device && (url.rs485 || url.latencyMs)) return false;
    if (url.transport == PortTransport::Device && keepAliveSeen) return false;
    // The details of RS-485 mode mean nothing unless it is switched on.
    if (rs485Detail && url.rs485 != true) return false;
    url.text = text;
    return true;
}

}  // namespace orvo
