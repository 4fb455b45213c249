/*
 * Matches a URL's scheme, and looks a host name up in a hosts file that is read afresh on each
 * call.
 */
#include "QvNet/engine/QvNetClientTarget.h"

#include <fstream>
#include <sstream>
#include <strings.h>

bool qvNetUrlSchemeIs(const std::string& url, const char* scheme)
{
    size_t n = std::char_traits<char>::length(scheme);
    return url.size() >= n + 3 && strncasecmp(url.c_str(), scheme, n) == 0 && url.compare(n, 3, "://") == 0;
}

bool qvNetSystemResolves(const std::string& host, const std::string& hostsFile)
{
    if (host.empty())
        return false;
    if (strcasecmp(host.c_str(), "localhost") == 0)
        return true;
    std::ifstream in(hostsFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address, name;
        fields >> address;
        while (fields >> name)
            if (strcasecmp(name.c_str(), host.c_str()) == 0)
                return true;
    }
    return false;
}
