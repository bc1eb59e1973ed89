// The port's byte link: the name of COM port N resolved to a URL, the transport for its scheme
// opened, and every call handed on to it.
#include "SerialDevice.h"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <utility>

#include "Platform.h"

namespace orvo {

namespace {

// "COM7=tcp://127.0.0.1:4001": one port a line; blank lines and lines starting with '#' are
// skipped. The last line for a number counts.
bool FindInPortFile(const std::string& contents, int nPortNum, std::string& text) {
    std::istringstream file(contents);
    const std::string key = "COM" + std::to_string(nPortNum);
    bool found = false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string name = line.substr(start, eq - start);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (name != key) continue;
        std::string value = line.substr(eq + 1);
        const size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        text = value;
        found = true;
    }
    return found;
}

// COM port N is what ORVO_COM<N> names, else what a port map file names, else the platform's own
// device. False for a name that is set but empty or not understood: nothing is guessed.
bool PortName(int nPortNum, PortUrl& url) {
    std::string text;
    if (GetPortVariable("ORVO_COM" + std::to_string(nPortNum), text)) return ParsePortUrl(text, url);
    for (const std::string& contents : PortFileTexts())
        if (FindInPortFile(contents, nPortNum, text)) return ParsePortUrl(text, url);
    url = PortUrl{};
    url.path = DefaultDevicePath(nPortNum);
    return !url.path.empty();
}

}  // namespace

void ReportPeerWords(const PortUrl& url, const std::string& words) {
    std::string path;
    if (words.empty() || !GetPortVariable("ORVO_NOTICE_FILE", path) || path.empty()) return;
    if (std::FILE* file = OpenNoticeFile(path)) {
        std::fputs((url.text + ": " + words + "\n").c_str(), file);
        std::fclose(file);
    }
}

struct COrvoSerialDevice::Impl {
    std::unique_ptr<CByteLink> link;
};

COrvoSerialDevice::COrvoSerialDevice() : m_impl(std::make_unique<Impl>()) {}

COrvoSerialDevice::~COrvoSerialDevice() {
    Close();
}

bool COrvoSerialDevice::Open(int nPortNum, int dwBaudRate) {
    Close();
    PortUrl url;
    if (dwBaudRate <= 0 || !PortName(nPortNum, url)) {
        SetPosixError(EINVAL);
        return false;
    }
    std::unique_ptr<CByteLink> link = LinkOpenerFor(url.transport)(url, dwBaudRate);
    if (!link) return false;
    m_impl->link = std::move(link);
    return true;
}

void COrvoSerialDevice::Close() {
    m_impl->link.reset();
}

WaitResult COrvoSerialDevice::WaitForInput() {
    return m_impl->link->WaitForInput();
}

uint32_t COrvoSerialDevice::PendingBytes() {
    return m_impl->link ? m_impl->link->PendingBytes() : 0;
}

int COrvoSerialDevice::Read(uint8_t* pBuffer, int nLength, uint32_t dwTimeoutMs) {
    return m_impl->link ? m_impl->link->Read(pBuffer, nLength, dwTimeoutMs) : 0;
}

bool COrvoSerialDevice::CallerMayWait() const {
    return m_impl->link && m_impl->link->CallerMayWait();
}

WaitResult COrvoSerialDevice::WaitForInputUntil(std::chrono::steady_clock::time_point deadline) {
    return m_impl->link->WaitForInputUntil(deadline);
}

bool COrvoSerialDevice::Write(const uint8_t* pData, int nLength) {
    return m_impl->link && m_impl->link->Write(pData, nLength);
}

void COrvoSerialDevice::Wake() {
    if (m_impl->link) m_impl->link->Wake();
}

void COrvoSerialDevice::RequestPark() {
    m_impl->link->RequestPark();
}

bool COrvoSerialDevice::WaitReaderParked(uint32_t dwMilliseconds) {
    return m_impl->link->WaitReaderParked(dwMilliseconds);
}

void COrvoSerialDevice::ParkReader() {
    m_impl->link->ParkReader();
}

std::string COrvoSerialDevice::PeerText() const {
    return m_impl->link ? m_impl->link->PeerText() : std::string();
}

}  // namespace orvo
