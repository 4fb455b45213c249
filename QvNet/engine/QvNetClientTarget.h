#pragma once
// How the engine treats the target of an outgoing connection: which URL schemes start TLS
// (compared ignoring case, as schemes are), and which host names stay with the system
// resolver even when custom DNS servers are configured ("localhost" and the names of the
// hosts file, which a public resolver cannot know).

#include <string>

// True when the URL text begins with scheme "://" in any case.
bool qvNetUrlSchemeIs(const std::string& url, const char* scheme);

// True for "localhost" and for names listed in the hosts file (names compared ignoring case).
bool qvNetSystemResolves(const std::string& host, const std::string& hostsFile = "/etc/hosts");
