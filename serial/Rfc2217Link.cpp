// RFC 2217: Telnet with the COM-PORT-OPTION, as a filter over a raw TCP connection. The filter
// makes the settings at open and codes every byte after.
#include "ByteLink.h"

namespace orvo {

std::unique_ptr<CByteLink> OpenRfc2217Link(const PortUrl& url, int dwBaudRate) {
    std::unique_ptr<CByteLink> tcp = ConnectTcpLink(url);
    if (!tcp) return nullptr;
    return FilterLink(std::move(tcp), url, dwBaudRate, true);
}

}  // namespace orvo
