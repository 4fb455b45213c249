/*
 * Lists the machine's IPv4 addresses in one pass over the getifaddrs list, copying names and
 * address text into strings before that list is freed.
 */
#include "QvNet/QvNetworkInterface.h"

#include "QvCore/QvString.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<QvNetworkInterfaceInfo> QvNetworkInterface::allInterfaces()
{
    std::vector<QvNetworkInterfaceInfo> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An entry may have no address, so the null test comes first; the family test is what
        // makes the sockaddr_in cast below valid.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (!inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text))
            continue;
        const std::string ip = text;
        if (ip == "0.0.0.0" || str_startsWith(ip, "127."))
            continue;
        out.push_back({it->ifa_name ? it->ifa_name : "", ip});
    }
    freeifaddrs(list);
    return out;
}
