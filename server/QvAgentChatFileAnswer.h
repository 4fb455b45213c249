#pragma once
// What the file routes of the chat service share: the sandbox policy of the files that people and
// bots put there, the content type by file-name suffix, the served file and the answer's head.

#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// A page under this policy runs in an opaque origin: it reaches neither the session cookie nor
// the API answers of the server that serves it.
extern const char* const kQvChatSandboxPolicy;
// The refusal of a path that leads out of the tree a file route serves.
extern const char* const kQvChatOutsidePath;

// A byte below 0x20 or DEL: a NUL would cut the path the system calls see.
inline bool qvChatHasControlByte(const std::string& text)
{
    return std::any_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The first steps of a file route: no session goes to the login page; the path after `prefix`
// is decoded once, before any check, so that an encoded ".." or NUL is seen as what it is. False
// when it answered.
bool qvChatFileRouteBegin(const QvAgentHttpServer& server, QvHttpServerClient* client, const QvHttpRequest& request,
    const std::string& prefix, QvAgentHttpServer::QvChatSession& session, std::string& remainder);

struct QvChatSuffixType
{
    const char* suffix;
    const char* type;
};

// The type of the first row whose suffix ends the path, byte for byte; `fallback` when none does.
template <size_t N>
std::string qvChatTypeBySuffix(const std::string& path, const QvChatSuffixType (&table)[N], const char* fallback)
{
    for (const QvChatSuffixType& row : table)
        if (str_endsWith(path, row.suffix))
            return row.type;
    return fallback;
}

// One regular file opened to be served; the descriptor is closed unless it was sent.
class QvChatServedFile
{
public:
    QvChatServedFile() = default;
    QvChatServedFile(const QvChatServedFile&) = delete;
    QvChatServedFile& operator=(const QvChatServedFile&) = delete;
    ~QvChatServedFile();

    // False for anything but a regular file that opens. A FIFO placed there must not hold the
    // main thread.
    bool open(const std::string& path);
    // The whole file, for a page that is changed before it goes out.
    bool readAll(std::string& text);
    // The head with the file's length, then the file, which the network thread sends as the peer
    // takes it, so that no file is held in memory. A HEAD request gets the head alone.
    void send(QvHttpServerClient* client, const QvHttpRespone& head);

private:
    int m_fd = -1;
    int64_t m_size = 0;
};

// 200 with the type and the headers of every served file: "Cache-Control: no-cache", "nosniff"
// and the sandbox policy, so that no file, an SVG or a script included, runs in the server's
// origin.
QvHttpRespone qvChatFileRespone(const std::string& type);
