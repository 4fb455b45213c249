#pragma once
// Answers of outside HTTP clients, parsed, and a server fixture that runs such clients.

#include "QvCore/QvString.h"
#include "tests/QvHttpServer/HttpServerTestSupport.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

// One HTTP answer as curl -i printed it.
struct HttpTestReply
{
    int status = 0;
    std::map<std::string, std::string> headers; // lower-cased names
    std::string head;
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline HttpTestReply qvParseReply(const std::string& raw)
{
    HttpTestReply reply;
    const size_t end = raw.find("\r\n\r\n");
    reply.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 4);
    reply.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
    std::sscanf(reply.head.c_str(), "HTTP/1.1 %d", &reply.status);
    size_t pos = reply.head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < reply.head.size()) {
        const size_t next = reply.head.find("\r\n", pos + 2);
        const std::string line = reply.head.substr(pos + 2, next - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers[str_toLower(line.substr(0, colon))] = str_trimmed(line.substr(colon + 1));
        pos = next;
    }
    return reply;
}

// How many descriptors of this process are open on the file.
inline int openCount(const std::string& path)
{
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        n += std::filesystem::read_symlink(fd.path(), ec) == path;
    return n;
}

// Outside programs run against the server while the test thread's loop turns.
class HttpClientTest : public HttpServerTest
{
protected:
    static std::string run(const std::string& command, int ms = 30000) { return AsyncCommand(command).wait(ms); }
    std::string curlOut(const std::string& args) const { return run(curl(args)); }
    HttpTestReply curlReply(const std::string& args) const { return qvParseReply(curlOut("-i " + args)); }
    // A URL quoted for the shell.
    std::string quoted(const std::string& path) const { return "'" + url(path) + "'"; }
};
