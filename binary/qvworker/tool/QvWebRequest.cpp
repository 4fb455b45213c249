/*
 * Decides which network peers the web tools may talk to. webPeerCheck() builds the callback that
 * each request carries: for a direct connection it judges the peer's address, behind a proxy the
 * host name, and it gives a reason when it refuses. Both ways rest on the fixed range tests and on
 * a comparison with the machine's current interfaces; nothing is kept between checks.
 */
#include "binary/qvworker/tool/QvWebRequest.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace {

// Takes the address in host byte order.
bool isPrivateV4(uint32_t a)
{
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) // "this network", 0.0.0.0
        || in(0x7F000000, 8) // loopback
        || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) // private
        || in(0x64400000, 10) // shared address space; holds a cloud metadata address too
        || in(0xA9FE0000, 16); // link-local, with the usual metadata address 169.254.169.254
}

bool isPrivateV6(const unsigned char* b)
{
    static const unsigned char zero[16] = {};
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1))
        return true; // unspecified, loopback
    // The mask drops the lowest bit, so first bytes FC and FD both match.
    if ((b[0] & 0xFE) == 0xFC)
        return true; // unique local, with the metadata address fd00:ec2::254
    // Only the top two bits of the second byte count: fe80 to febf.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return true; // link-local
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0)
        return isPrivateV4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
    return false;
}

} // namespace

bool webIsPrivateAddress(const std::string& address)
{
    std::string text = address;
    // inet_pton takes no brackets, so "[::1]" is reduced to "::1".
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return isPrivateV4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return isPrivateV6(v6.s6_addr);
    return false;
}

bool webIsOwnAddress(const std::string& address)
{
    std::string text = address;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    // Read at each check: addresses come and go with the interfaces.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (const ifaddrs* i = list; i && !own; i = i->ifa_next) {
        // An interface entry may come without an address.
        if (!i->ifa_addr)
            continue;
        // Both sides are in network byte order, so they are compared without conversion.
        if (isV4 && i->ifa_addr->sa_family == AF_INET)
            own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!isV4 && i->ifa_addr->sa_family == AF_INET6)
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    freeifaddrs(list);
    return own;
}

namespace {

// A host as a proxy would resolve it: IPv4 in any form inet_aton takes ("127.1", "2130706433"),
// IPv6, and the names that stand for the machine itself.
bool isPrivateHost(std::string host)
{
    for (char& c : host)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    // A closing dot only marks a full name: "localhost." is the same host as "localhost".
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    in_addr v4{};
    // Tried first because inet_pton, used further down, takes only the full four-part form. The
    // parsed value is written out again for the interface check, which needs that form.
    if (inet_aton(host.c_str(), &v4) != 0) {
        char dotted[INET_ADDRSTRLEN] = {};
        return isPrivateV4(ntohl(v4.s_addr)) || webIsOwnAddress(inet_ntop(AF_INET, &v4, dotted, sizeof dotted));
    }
    // The dot matters: "app.localhost" matches, "mylocalhost" does not.
    const std::string suffix = ".localhost";
    return host == "localhost" || (host.size() > suffix.size() && host.ends_with(suffix)) || webIsPrivateAddress(host)
        || webIsOwnAddress(host);
}

} // namespace

QvNetworkPeerCheck webPeerCheck(bool allowPrivate)
{
    // The flag is captured by value, so a later change of the setting does not reach requests
    // already made.
    return [allowPrivate](const QvNetworkPeer& peer, std::string* why) {
        if (allowPrivate)
            return true;
        const bool refused = peer.viaProxy ? isPrivateHost(peer.host)
                                           : webIsPrivateAddress(peer.address) || webIsOwnAddress(peer.address);
        if (refused && why)
            *why = "本机/内网/链路本地/元数据地址不允许访问";
        return !refused;
    };
}
