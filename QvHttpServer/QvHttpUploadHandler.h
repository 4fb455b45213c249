#pragma once
// Receives one file in pieces over several requests, so that an interrupted upload goes on
// where it stopped. A client names the upload by the route parameter "key" and picks the
// operation in the query: "init" (with "name", "size", "md5"), chunks at "offset" (with an
// optional "crc" of the chunk), "status" (the missing ranges) and "complete", which checks
// size, coverage and MD5 and publishes the file, never over an existing one (a taken name
// gets a "-n" variant), with an ".md5" sidecar. Sessions live in memory; part files are kept
// under unique names in the upload directory, so keys that clean to the same name stay apart.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvMutex.h"
#include "QvHttpServer/QvHttpHandler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QvHttpUploadDir;

class QvHttpUploadHandler : public QvHttpHandler
{
    QV_META_DECLARE

public:
    struct Session
    {
        std::string partPath;
        std::string finalName;
        long declaredSize = -1; // negative: none declared
        std::string expectedMd5;
        std::vector<std::pair<long, long>> receivedRanges; // sorted, disjoint, not touching
        std::string partName; // the part file's name inside `dir`
        std::shared_ptr<QvHttpUploadDir> dir; // the directory the upload started in
    };

    QvHttpUploadHandler();
    ~QvHttpUploadHandler() override;

    // Later inits use it; running uploads finish in the directory they started in.
    void setUploadDir(const std::string& dir);
    void setWriteMd5Sidecar(bool on);
    // The most bytes one chunk request may carry (16 MiB by default); a longer one gets 413.
    void setMaxChunkSize(int64_t bytes);

    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override;
    int64_t bodyCap(const QvHttpRequest& request, int64_t serverCap) const override;

    void handleInit(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key);
    void handleChunk(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key);
    void handleStatus(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key);
    void handleComplete(QvHttpServerClient* client, const QvHttpRequest& request, const std::string& key);

    static long receivedBytes(const Session& session);
    static bool rangesCover(const Session& session, long total);
    static std::string missingRangesJson(const Session& session, long total);
    static void mergeRange(Session& session, long start, long end);

    static uint32_t crc32(const void* data, int len);
    static std::string toHex(const QvByteArray& bytes);
    static std::string jsonEscape(const std::string& text);
    // One JSON answer, compressed when the request accepts it.
    static void sendJson(QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& json);
    // {"status":"error","msg":"<msg>"}
    static void sendError(QvHttpServerClient* client, const QvHttpRequest& request, int status, const std::string& msg);

private:
    enum Operation { Init, Chunk, Status, Complete };
    static Operation operationOf(const QvHttpRequest& request);
    // The current upload directory, opened; null when it cannot be.
    std::shared_ptr<QvHttpUploadDir> openDir();

    std::string m_uploadDir = "uploads";
    bool m_writeMd5Sidecar = true;
    mutable QvMutex m_lock;
    std::map<std::string, Session> m_sessions;
    int64_t m_maxChunk = 16 * 1024 * 1024;
    std::shared_ptr<QvHttpUploadDir> m_dir; // opened once per directory setting
};
