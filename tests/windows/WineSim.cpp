/*
 * Drives a simulator over loopback TCP, one newline-ended command and one answer line at a time.
 * The constructor connects once, and Control and Query then share that socket. Setup failures do
 * not throw; they surface as error text from Control and -1 from Query.
 */
#include "WineSim.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

namespace orvowin {

int TestComPort() {
    // Unset or non-numeric text gives 0.
    const char* text = std::getenv("ORVO_TEST_COM");
    return text ? std::atoi(text) : 0;
}

SimControl::SimControl() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    const char* port = std::getenv("ORVO_SIM_CONTROL_PORT");
    if (!port) return;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return;
    }
    // Winsock takes this timeout as a DWORD of milliseconds, not the timeval POSIX uses.
    const DWORD limitMs = static_cast<DWORD>(kDeadline.count());  // an answer never takes this long
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
    m_socket = s;
}

SimControl::~SimControl() {
    if (Connected()) closesocket(static_cast<SOCKET>(m_socket));
    WSACleanup();
}

std::string SimControl::Control(const std::string& line) {
    if (!Connected()) return "error: no control channel";
    const SOCKET s = static_cast<SOCKET>(m_socket);
    const std::string text = line + "\n";
    if (send(s, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size()))
        return "error: send";
    // TCP keeps no line boundaries: from "ok 1\nok", this returns "ok 1" and leaves "ok" pending
    // for the next call.
    for (;;) {
        const auto nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            std::string answer = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return answer;
        }
        char buf[4096];
        const int n = recv(s, buf, sizeof buf, 0);
        // Also reached when the receive timeout expires.
        if (n <= 0) return "error: the simulator closed its control channel";
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

long SimControl::Query(const std::string& line) {
    const std::string answer = Control(line);
    // "ok 42" gives 42; a bare "ok" gives -1, like an error.
    if (answer.rfind("ok ", 0) != 0) return -1;
    return std::strtol(answer.c_str() + 3, nullptr, 10);
}

}  // namespace orvowin
