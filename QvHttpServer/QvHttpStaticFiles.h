#pragma once
// Serves the files below one root (a directory, or a ":/" resource prefix): paths that leave
// the root are refused, conditional requests are answered from validators, precompressed
// ".br"/".gz" siblings go to clients that take them, single byte ranges are honoured, and a
// file's bytes are sent by the network thread straight from the file.

#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpServerClient.h"

#include <map>
#include <string>

class QvHttpStaticFiles : public QvHttpHandler
{
    QV_META_DECLARE

public:
    explicit QvHttpStaticFiles(const std::string& root);
    ~QvHttpStaticFiles() override;

    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override;

    // The mapped file path of a request path (lexically normalised, not yet confined).
    std::string localPath(const std::string& path) const;
    static std::string getContentType(const std::string& path);
    const std::string& root() const { return m_root; }

    // Seconds after "public, max-age=" for directory roots; read on every request.
    int cacheMaxAge = 3600;
    // Headers every answer carries (a site's security headers, say).
    std::map<std::string, std::string> extraHeaders;

private:
    bool isResourceRoot() const;
    bool lexicallyInside(const std::string& mapped) const;
    // The mapped path when it lies inside the root, symbolic links followed; empty otherwise.
    std::string servedPath(const std::string& mapped) const;
    std::string variantPath(const std::string& mapped, const std::string& suffix) const;
    // The root's directory, opened on first use; -1 for a resource root or while it is missing.
    int rootFd() const;
    // A mapped path lexically inside a directory root, relative to it ("." for the root itself);
    // empty for any other.
    std::string relativeToRoot(const std::string& mapped) const;

    std::string m_root;
    mutable int m_rootFd = -1;
};
