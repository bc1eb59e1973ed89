/*
 * Decides whether a client address, a token, an Origin or a Host is accepted, and reads the token
 * at start-up. ParseNetwork turns text into a Network, InNetwork compares an address with it, and
 * FrameClientAllowed runs that over the allowed list. The token, Origin and Host checks read the
 * fields of Access and change none of them. An empty token means that none is set, and TokenOk
 * then accepts everything, so LoadToken must tell a blank file from no file.
 */
#include "Access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvod {

bool ParseNetwork(const std::string& text, Network& network) {
    std::string address = text;
    int prefix = -1;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        std::string bits = text.substr(slash + 1);
        // Three digits at most keep stoi within range; a value such as 999 gets past here and is
        // refused against the width below.
        if (bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos || bits.size() > 3)
            return false;
        prefix = std::stoi(bits);
    }
    boost::system::error_code error;
    network.base = boost::asio::ip::make_address(address, error);
    if (error) return false;
    int width = network.base.is_v4() ? 32 : 128;
    if (prefix < 0) prefix = width;
    if (prefix > width) return false;
    network.nPrefix = static_cast<unsigned>(prefix);
    return true;
}

namespace {

template <typename Bytes>
bool SamePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
    // Compares a byte at a time until the bits run out. A /20 takes 8, 8 and then 4 bits, the last
    // with the mask 0xf0; a prefix of 0 compares nothing and matches.
    for (size_t i = 0; i < a.size() && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

bool InNetwork(const boost::asio::ip::address& given, const Network& network) {
    boost::asio::ip::address address = Unmapped(given);
    // The families must agree first, because to_v4 and to_v6 throw on an address of the other
    // kind.
    if (address.is_v4() != network.base.is_v4()) return false;
    if (address.is_v4())
        return SamePrefix(address.to_v4().to_bytes(), network.base.to_v4().to_bytes(), network.nPrefix);
    return SamePrefix(address.to_v6().to_bytes(), network.base.to_v6().to_bytes(), network.nPrefix);
}

bool Access::FrameClientAllowed(const boost::asio::ip::address& address) const {
    if (Unmapped(address).is_loopback()) return true;
    for (const Network& network : allowed) {
        if (InNetwork(address, network)) return true;
    }
    return false;
}

namespace {

std::array<unsigned char, 32> Digest(const std::string& text) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

bool Access::TokenOk(const std::string& offered) const {
    if (token.empty()) return true;
    // Digests of one length compared in constant time: the time taken tells neither the token's
    // bytes nor its length.
    std::array<unsigned char, 32> want = Digest(token), got = Digest(offered);
    return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

bool Access::OriginOk(const std::string& origin, const std::string& host) const {
    if (origin.empty()) return true;  // not a browser: browsers always send it on WebSockets
    // Host carries the port when there is one, so the port has to agree as well as the name.
    if (origin == "http://" + host || origin == "https://" + host) return true;
    for (const std::string& allowedOrigin : origins) {
        if (origin == allowedOrigin) return true;
    }
    return false;
}

bool Access::HostOk(const std::string& host) const {
    if (host.empty()) return true;  // HTTP/1.0 without one: not a browser
    std::string name = host;
    // "[::1]:8080" gives "::1". Without brackets a port is cut off only at a single colon, so a
    // bare IPv6 address stays whole.
    if (name.front() == '[') {
        name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos : name.find(']') - 1);
    } else if (name.find(':') == name.rfind(':') && name.find(':') != std::string::npos) {
        name.resize(name.find(':'));
    }
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(name, notAnAddress);
    if (!notAnAddress || name == "localhost") return true;
    for (const std::string& origin : origins) {
        size_t scheme = origin.find("://");
        if (scheme != std::string::npos && origin.compare(scheme + 3, std::string::npos, host) == 0)
            return true;
    }
    return false;
}

static std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// A named file takes precedence and the environment is then not consulted. With neither given,
// token stays as it was and the result is still true.
bool LoadToken(const std::string& file, std::string& token, std::string& error) {
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            error = "cannot read the token file " + file;
            return false;
        }
        struct stat status {};
        // One permission bit for group or others is enough to refuse: 0640 fails, 0600 passes.
        if (stat(file.c_str(), &status) != 0 || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            error = "the token file " + file + " is open to group or others (chmod 600 it)";
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        token = Trim(text.str());
        if (token.empty()) {
            error = "the token file " + file + " is empty";
            return false;
        }
        return true;
    }
    if (const char* value = std::getenv("ORVO_DAEMON_TOKEN")) token = Trim(value);
    return true;
}

}  // namespace orvod
