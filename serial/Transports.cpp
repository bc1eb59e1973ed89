// The one table of transports: a port URL's scheme, what it is, and the link that opens it.
#include "ByteLink.h"
#include "PortUrl.h"

namespace orvo {

namespace {

struct Transport {
    const char* scheme;  // before "://"; empty for a device path
    PortTransport transport;
    LinkOpener open;
};

constexpr Transport kTransports[] = {
    {"", PortTransport::Device, OpenTerminalLink},
    {"tcp", PortTransport::Tcp, OpenTcpLink},
    {"rfc2217", PortTransport::Rfc2217, OpenRfc2217Link},
};

}  // namespace

bool TransportForScheme(const std::string& scheme, PortTransport& transport) {
    for (const Transport& t : kTransports) {
        if (scheme != t.scheme) continue;
        transport = t.transport;
        return true;
    }
    return false;
}

LinkOpener LinkOpenerFor(PortTransport transport) {
    for (const Transport& t : kTransports)
        if (t.transport == transport) return t.open;
    return OpenTerminalLink;
}

}  // namespace orvo
