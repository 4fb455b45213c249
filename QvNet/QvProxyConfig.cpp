/*
 * Parses a proxy's URL text into host, port and credentials, and turns the credentials into the
 * value for Basic authorisation. Host and port are filled in only once the port has parsed, so
 * each early return hands back the empty host that means no proxy.
 */
#include "QvNet/QvProxyConfig.h"

#include "QvCore/QvByteArray.h"
#include "QvNet/QvUrl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

QvProxyConfig QvProxyConfig::fromUrl(std::string text)
{
    QvProxyConfig config;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos)
        text = text.substr(scheme + 3);
    std::string userPart;
    std::string address = text;
    // The first '@' ends the credentials, so one inside a password has to come as %40:
    // "u:p%40x@h:3128" gives the password "p@x".
    size_t at = text.find('@');
    if (at != std::string::npos) {
        userPart = text.substr(0, at);
        address = text.substr(at + 1);
    }
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size())
        return config;
    std::string portText = address.substr(colon + 1);
    // strtol signals overflow through errno but never resets it, hence the clearing. Text after
    // the digits is ignored: "3128/" gives 3128.
    errno = 0;
    char* end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    if (end == portText.c_str() || errno == ERANGE || port < INT_MIN || port > INT_MAX)
        return config;
    config.host = address.substr(0, colon);
    config.port = int(port);
    if (!userPart.empty()) {
        size_t sep = userPart.find(':');
        config.user = qvUrlDecode(userPart.substr(0, sep));
        if (sep != std::string::npos)
            config.password = qvUrlDecode(userPart.substr(sep + 1));
    }
    return config;
}

std::string makeProxyAuthHeader(const QvProxyConfig& config)
{
    if (config.user.empty())
        return {};
    std::string credentials = config.user + ":" + config.password;
    QvByteArray encoded = QvByteArray(credentials.data(), int(credentials.size())).toBase64();
    return "Basic " + std::string(encoded.constData(), size_t(encoded.size()));
}
