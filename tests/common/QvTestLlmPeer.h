#pragma once
// A scripted chat-completions endpoint for agent tests: tests/peers/llm_peer.js, started under
// node as a child on 127.0.0.1 with a free port. Each request to it takes the next scripted reply
// and is recorded, so a test asserts on what was sent. Header-only, blocking control calls (the
// peer is another process, so they never wait on the test's own event loop).
//
//   QvTestLlmPeer peer;
//   if (!peer.ok()) GTEST_SKIP() << peer.error();          // node missing
//   peer.script({QvTestLlmReply::sse({QvTestLlmReply::textDelta("Hi"), "data: [DONE]\n\n"}),
//                QvTestLlmReply::body(401, R"({"error":{"message":"bad key"}})")});
//   config.url = peer.url();                               // http://127.0.0.1:N/v1/chat/completions
//   ... run the agent until it finishes ...
//   std::vector<QvTestLlmRequest> sent = peer.requests();  // method, path, head, headers, body
//   sent[0].header("authorization"); sent[0].json()["messages"];
//
// A reply is byte-exact: `pieces` are written one by one (gapMs apart, chunked by default), so
// QvTestLlmReply::split(text, {offsets}) scripts a split anywhere, also inside a UTF-8 character.
// Stalls: headDelayMs holds back the head; end "hang" keeps the connection open after the last
// piece; pause(ms) waits between pieces; hold(name) waits until the peer's control request
// POST /__control/release {"hold": name} lets it go on. framing "length" sends one Content-Length body, "close"
// ends the body by closing; gzip compresses it (flushed per piece). After a reset the script and
// the records are empty and every open reply connection is dropped.
#include "QvCore/QvByteArray.h"
#include "tests/common/QvTestServers.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct QvTestLlmReply
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // default Content-Type text/event-stream
    int gapMs = 10;
    int headDelayMs = 0;
    std::string framing = "chunked"; // "chunked", "length" or "close"
    bool gzip = false;
    std::string end = "finish"; // "finish", "hang" or "reset"

    QvTestLlmReply& add(const std::string& bytes)
    {
        m_pieces.push_back({bytes, -1, false});
        return *this;
    }
    QvTestLlmReply& pause(int ms)
    {
        m_pieces.push_back({std::string(), ms, false});
        return *this;
    }
    QvTestLlmReply& hold(const std::string& name)
    {
        m_pieces.push_back({name, -1, true});
        return *this;
    }

    // A streamed reply made of these pieces, in order.
    static QvTestLlmReply sse(const std::vector<std::string>& pieces)
    {
        QvTestLlmReply r;
        for (const std::string& p : pieces)
            r.add(p);
        return r;
    }
    // A streamed reply of `text` cut at these byte offsets.
    static QvTestLlmReply split(const std::string& text, std::vector<size_t> offsets)
    {
        std::sort(offsets.begin(), offsets.end());
        QvTestLlmReply r;
        size_t at = 0;
        for (size_t cut : offsets) {
            r.add(text.substr(at, cut - at));
            at = cut;
        }
        r.add(text.substr(at));
        return r;
    }
    // A whole body with its Content-Length.
    static QvTestLlmReply body(int status, const std::string& text, const std::string& type = "application/json")
    {
        QvTestLlmReply r;
        r.status = status;
        r.framing = "length";
        r.headers.emplace_back("Content-Type", type);
        r.add(text);
        return r;
    }
    // One server-sent event carrying this JSON value compactly: "data: {...}\n\n".
    static std::string data(const Json::Value& chunk)
    {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        w["emitUTF8"] = true;
        return "data: " + Json::writeString(w, chunk) + "\n\n";
    }
    // The event of one streamed delta with reply text (and reasoning text, when given).
    static std::string textDelta(const std::string& content, const std::string& reasoning = "")
    {
        Json::Value chunk;
        Json::Value& delta = chunk["choices"][0]["delta"];
        if (!content.empty())
            delta["content"] = content;
        if (!reasoning.empty())
            delta["reasoning_content"] = reasoning;
        chunk["choices"][0]["index"] = 0;
        return data(chunk);
    }

    Json::Value toJson() const
    {
        Json::Value v;
        v["status"] = status;
        v["headers"] = Json::arrayValue;
        for (const auto& [name, value] : headers) {
            Json::Value h;
            h.append(name);
            h.append(value);
            v["headers"].append(h);
        }
        v["pieces"] = Json::arrayValue;
        for (const Piece& piece : m_pieces) {
            Json::Value p;
            if (piece.held)
                p["hold"] = piece.bytes;
            else if (piece.sleepMs >= 0)
                p["sleep"] = piece.sleepMs;
            else
                p["b64"] = b64(piece.bytes);
            v["pieces"].append(p);
        }
        v["gapMs"] = gapMs;
        v["headDelayMs"] = headDelayMs;
        v["framing"] = framing;
        v["gzip"] = gzip;
        v["end"] = end;
        return v;
    }

private:
    static std::string b64(const std::string& bytes)
    {
        QvByteArray raw(bytes.data(), int(bytes.size()));
        QvByteArray text = raw.toBase64();
        return std::string(text.constData(), size_t(text.size()));
    }

    struct Piece
    {
        std::string bytes; // the bytes to write, or the name of a hold
        int sleepMs; // a pause of this many ms when >= 0
        bool held;
    };
    std::vector<Piece> m_pieces;
};

struct QvTestLlmRequest
{
    std::string method;
    std::string path;
    std::string head; // the request line and header lines as received, without the blank line
    std::vector<std::pair<std::string, std::string>> headers; // as received, in order, values untrimmed
    std::string body; // the exact bytes (a chunked body decoded)
    bool closedEarly = false; // the client closed before its reply was complete

    // The first header of that name, compared without case; empty when absent.
    std::string header(const std::string& name) const
    {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return v;
        return {};
    }
    bool hasHeader(const std::string& name) const
    {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
    Json::Value json() const
    {
        Json::Value v;
        Json::Reader().parse(body, v);
        return v;
    }
};

class QvTestLlmPeer
{
public:
    QvTestLlmPeer()
    {
        const std::string node = findProgram("node");
        if (node.empty()) {
            m_error = "node is not installed";
            return;
        }
        const std::string log = testing::TempDir() + "llm_peer_" + std::to_string(::getpid()) + ".log";
        m_server = QvTestServers::launch(
            [&](int port) {
                return std::vector<std::string>{node, QV_TEST_PEERS "/llm_peer.js", std::to_string(port)};
            },
            log);
        if (!m_server)
            m_error = "llm peer did not start; see " + log;
    }

    bool ok() const { return m_server != nullptr; }
    const std::string& error() const { return m_error; }
    int port() const { return m_server ? m_server->port() : 0; }
    std::string url(const std::string& path = "/v1/chat/completions") const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

    // Appends replies to the script; false (with error()) when the peer refused them.
    bool script(const std::vector<QvTestLlmReply>& replies)
    {
        Json::Value list = Json::arrayValue;
        for (const QvTestLlmReply& r : replies)
            list.append(r.toJson());
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return control("POST", "/__control/script", Json::writeString(w, list)).isObject();
    }

    // Every request recorded since the start or the last reset, oldest first.
    std::vector<QvTestLlmRequest> requests()
    {
        std::vector<QvTestLlmRequest> out;
        const Json::Value list = control("GET", "/__control/requests", "");
        for (const Json::Value& r : list) {
            QvTestLlmRequest req;
            req.method = r["method"].asString();
            req.path = r["path"].asString();
            req.head = r["head"].asString();
            for (const Json::Value& h : r["headers"])
                req.headers.emplace_back(h[0].asString(), h[1].asString());
            const std::string b64 = r["bodyB64"].asString();
            QvByteArray raw = QvByteArray::fromBase64(QvByteArray(b64.data(), int(b64.size())));
            req.body.assign(raw.constData(), size_t(raw.size()));
            req.closedEarly = r["closedEarly"].asBool();
            out.push_back(std::move(req));
        }
        return out;
    }

    bool reset() { return control("POST", "/__control/reset", "").isObject(); }

    // Lets the replies held at that name go on, and those that reach it later.
    bool release(const std::string& hold)
    {
        Json::Value body;
        body["hold"] = hold;
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return control("POST", "/__control/release", Json::writeString(w, body)).isObject();
    }

    // The program's path found on PATH; empty when it is not there.
    static std::string findProgram(const std::string& name)
    {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t at = 0;
        while (at <= dirs.size()) {
            size_t end = dirs.find(':', at);
            if (end == std::string::npos)
                end = dirs.size();
            const std::string candidate = dirs.substr(at, end - at) + "/" + name;
            if (end > at && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            at = end + 1;
        }
        return {};
    }

private:
    // One blocking HTTP/1.1 exchange with the control endpoint; the parsed JSON answer, or null
    // (with error()) on any failure.
    Json::Value control(const std::string& method, const std::string& path, const std::string& body)
    {
        if (!m_server) {
            return Json::Value();
        }
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            m_error = "llm peer: control connection refused";
            return Json::Value();
        }
        std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        std::string in;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            in.append(buf, size_t(n));
        ::close(fd);
        const size_t head = in.find("\r\n\r\n");
        Json::Value answer;
        if (head == std::string::npos || !Json::Reader().parse(in.substr(head + 4), answer)) {
            m_error = "llm peer: bad control answer to " + path;
            return Json::Value();
        }
        if (in.compare(0, 12, "HTTP/1.1 200") != 0) {
            m_error = "llm peer: " + answer["error"].asString();
            return Json::Value();
        }
        return answer;
    }

    std::unique_ptr<QvTestServer> m_server;
    std::string m_error;
};

// One scripted endpoint for a whole suite of the fixture `Base`; each SetUp skips when it does
// not run (node missing) and resets it.
template <class Base>
class QvTestLlmPeerSuite : public Base
{
public:
    static void SetUpTestSuite() { s_peer = new QvTestLlmPeer; }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }

    static inline QvTestLlmPeer* s_peer = nullptr;
};
