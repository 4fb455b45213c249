/*
 * Stateless string and URL checks for one redirect hop: isAllowed and crossesOrigin compare parsed
 * URLs, so a relative Location has to go through resolveLocation first.
 */
#include "QvNet/QvHttpRedirect.h"

#include "QvCore/QvString.h"

namespace QvHttpRedirect {

std::string resolveLocation(const QvUrl& current, const std::string& location)
{
    if (location.empty())
        return {};
    if (str_startsWith(location, "http://", false) || str_startsWith(location, "https://", false))
        return location;
    // Tested before the single '/' below, which "//h/x" would also match and so stay on the
    // current host.
    if (str_startsWith(location, "//"))
        return current.scheme() + ":" + location;
    if (location[0] == '/') {
        std::string out = current.scheme() + "://" + current.host();
        if (current.port() != 0)
            out += ":" + std::to_string(current.port());
        return out + location;
    }
    std::string base = current.url();
    base = base.substr(0, base.find('?'));
    return base.substr(0, base.rfind('/') + 1) + location;
}

bool isAllowed(int policy, const QvUrl& from, const std::string& target)
{
    if (policy == 0 || target.empty())
        return false;
    QvUrl to(target);
    if (from.scheme() == "https" && to.scheme() != "https")
        return false;
    if (policy == 1)
        return to.scheme() == from.scheme() && to.host() == from.host() && to.port() == from.port();
    if (policy == 2)
        return to.host() == from.host();
    return true;
}

bool crossesOrigin(const QvUrl& from, const QvUrl& to)
{
    // Host names ignore case, so "H.example" and "h.example" count as one origin.
    return from.scheme() != to.scheme() || str_toLower(from.host()) != str_toLower(to.host())
        || from.port() != to.port();
}

} // namespace QvHttpRedirect
