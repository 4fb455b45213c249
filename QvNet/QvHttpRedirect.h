#pragma once
// The target rules of HTTP redirects, apart from the reply and the pool: where a Location
// points, whether a policy lets the client follow it, and which caller headers must not
// travel to the new target.

#include "QvNet/QvUrl.h"

#include <string>

namespace QvHttpRedirect {

// Resolves a Location against the current URL: absolute ("http://", "https://"),
// scheme-relative ("//h/x"), absolute path ("/x", with the current port written) or
// relative to the current directory; dot segments stay. Empty for an empty Location.
std::string resolveLocation(const QvUrl& current, const std::string& location);

// Policy 0 none, 1 same scheme, host and port, 2 same host, 3 any. Whatever the policy,
// a redirect from "https" to anything else is refused: it would send the request in clear.
bool isAllowed(int policy, const QvUrl& from, const std::string& target);

// True when the target is another origin (scheme, host or port differ): credentials the
// caller set for the first origin (Authorization, Cookie, Proxy-Authorization) are dropped.
bool crossesOrigin(const QvUrl& from, const QvUrl& to);

} // namespace QvHttpRedirect
