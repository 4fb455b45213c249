#pragma once
// Serves the files below one root (a directory, or a ":/" resource prefix): paths that leave
// the root are refused, conditional requests are answered from validators, precompressed
// ".br"/".gz" siblings go to clients that take them, single byte ranges are honoured, and
// bodies go out in blocks, each after the network has reported the earlier bytes written.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvFile.h"
#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpServerClient.h"

#include <cstdint>
#include <map>
#include <string>

class QvHttpStaticFiles : public QvHttpHandler
{
    QV_META_DECLARE

public:
    explicit QvHttpStaticFiles(const std::string& root);
    ~QvHttpStaticFiles() override;

    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override;
    void onNetEvent(QvHttpServerClient* client, QvNetResEvent* event) override;

    // The mapped file path of a request path (lexically normalised, not yet confined).
    std::string localPath(const std::string& path) const;
    static std::string getContentType(const std::string& path);
    const std::string& root() const { return m_root; }

    bool openStreamFile(QvHttpServerClient* client, const std::string& path);
    void writeStreamFile(QvHttpServerClient* client);
    void closeStreamFile(QvHttpServerClient* client);

    // Seconds after "public, max-age=" for directory roots; read on every request.
    int cacheMaxAge = 3600;

private:
    struct StreamState
    {
        QvFile file;
        int64_t remaining = 0; // body bytes still to read and send
        int pending = 0; // bytes of this response handed over and not yet reported written
        int earlier = 0; // bytes of earlier responses still unreported when this one began
        int slotId = -1; // our connection to the client's destroyed signal
    };

    bool isResourceRoot() const;
    bool lexicallyInside(const std::string& mapped) const;
    // The mapped path when it lies inside the root, symbolic links followed; empty otherwise.
    std::string servedPath(const std::string& mapped) const;
    std::string variantPath(const std::string& mapped, const std::string& suffix) const;

    std::string m_root;
    int m_blockSize = 65536;
    // One state per connection that ever had a transfer here, kept until the connection
    // object goes (the destroyed signal has no way to drop one slot).
    std::map<QvHttpServerClient*, StreamState> m_streams;
    QvByteArray m_buffer;
};
