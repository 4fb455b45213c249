#include "HttpServerTestSupport.h"

#include "QvCore/QvTimer.h"
#include "QvHttpServer/QvHttpStream.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kDefaultCap = 64 << 10;

// A client that sends one POST and counts the body bytes the socket took until an answer (or
// the close) came: python3 sender.py port path mode bytes. Modes: "length", "chunked",
// "expect" (Content-Length with Expect: 100-continue, the body only after "100"), "drip" (one
// byte a second). Prints the body bytes sent, the status line, and the answer's body.
const char kSender[] = R"PY(
import select, socket, sys, time
port, path, mode, total = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port))
head = "POST %s HTTP/1.1\r\nHost: t\r\n" % path
head += "Transfer-Encoding: chunked\r\n" if mode == "chunked" else "Content-Length: %d\r\n" % total
if mode == "expect":
    head += "Expect: 100-continue\r\n"
s.sendall((head + "\r\n").encode())
reply = b""
def answered():
    return b"\r\n\r\n" in reply and not reply.startswith(b"HTTP/1.1 100")
if mode == "expect":
    s.settimeout(20)
    reply = s.recv(65536)
    if reply.startswith(b"HTTP/1.1 100"):
        reply = reply[reply.index(b"\r\n\r\n") + 4:]
block = bytes(range(256)) * 256
sent = 0
s.setblocking(False)
end = time.time() + 60
while not answered() and time.time() < end:
    want_write = sent < total
    r, w, _ = select.select([s], [s] if want_write else [], [], 1)
    if r:
        try:
            data = s.recv(65536)
        except OSError:
            break
        if not data:
            break
        reply += data
        continue
    if not w:
        continue
    if mode == "drip":
        piece = block[:1]
    else:
        piece = block[: min(len(block), total - sent)]
    wire = b"%x\r\n" % len(piece) + piece + b"\r\n" if mode == "chunked" else piece
    try:
        n = s.send(wire)
    except OSError:
        break
    if mode == "chunked" and n < len(wire):
        s.setblocking(True)
        s.sendall(wire[n:])
        s.setblocking(False)
    sent += len(piece) if mode == "chunked" else n
    if mode == "chunked" and sent >= total:
        s.setblocking(True)
        s.sendall(b"0\r\n\r\n")
        s.setblocking(False)
    if mode == "drip":
        time.sleep(1)
# A send that failed because the server closed may still leave its answer to be read.
s.setblocking(True)
s.settimeout(5)
try:
    while b"\r\n\r\n" not in reply or len(reply) < reply.index(b"\r\n\r\n") + 4 + 64:
        data = s.recv(65536)
        if not data:
            break
        reply += data
except OSError:
    pass
status = reply.split(b"\r\n")[0].decode() if reply else "none"
body = reply.split(b"\r\n\r\n", 1)[1].decode() if b"\r\n\r\n" in reply else ""
print(sent, status, body, sep="|")
)PY";

// Opens many connections, each sending a head and part of a body, and holds them; meanwhile
// one more client posts a short body. Then reports how many of the held ones were answered or
// closed: python3 holder.py port count length sent seconds.
const char kHolder[] = R"PY(
import resource, socket, sys, time
port, count, length, part, hold = (int(a) for a in sys.argv[1:6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % length)
    s.setblocking(False)
    conns.append(s)
body = b"b" * part
sent = [0] * count
refused = [False] * count
end = time.time() + 20
while time.time() < end and any(sent[i] < part and not refused[i] for i in range(count)):
    for i, s in enumerate(conns):
        if sent[i] < part and not refused[i]:
            try:
                sent[i] += s.send(body[sent[i]:])
            except BlockingIOError:
                pass
            except OSError:
                refused[i] = True
    time.sleep(0.005)
print("holding", sum(sent), flush=True)
until = time.time() + hold
probe = socket.create_connection(("127.0.0.1", port))
probe.settimeout(20)
probe.sendall(b"POST /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789")
reply = b"".join(iter(lambda: probe.recv(65536), b""))
print("served", reply.split(b"\r\n\r\n", 1)[-1].decode())
time.sleep(max(0, until - time.time()))
answered = 0
for s in conns:
    try:
        s.recv(1)
        answered += 1
    except BlockingIOError:
        pass
    except OSError:
        answered += 1
print("answered", answered)
)PY";

std::string writeScript(const char* name, const char* text)
{
    const std::string path = testing::TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

struct SendResult
{
    int64_t sent = -1;
    std::string status;
    std::string body;
};

SendResult parseResult(const std::string& line)
{
    SendResult r;
    std::stringstream in(line.substr(0, line.find('\n')));
    std::string field;
    if (std::getline(in, field, '|'))
        r.sent = std::atoll(field.c_str());
    std::getline(in, r.status, '|');
    std::getline(in, r.body);
    return r;
}

// A route answering the size of the body it got, with its own cap.
class SizeHandler : public QvHttpHandler
{
public:
    explicit SizeHandler(int64_t cap) : m_cap(cap) {}
    int64_t bodyCap(const QvHttpRequest&, int64_t) const override { return m_cap; }
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        ++calls;
        QvHttpRespone respone;
        respone.setText(std::to_string(request.body().size()));
        client->response(std::move(respone), request);
    }
    int calls = 0;

private:
    int64_t m_cap;
};

int64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return 0;
}

class HttpBodyCap : public testing::Test
{
protected:
    void listen()
    {
        small = new SizeHandler(kDefaultCap);
        big = new SizeHandler(int64_t(64) << 20);
        server.addRoute("/small", small);
        server.addRoute("/big", big);
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
    }
    SendResult send(const std::string& path, const std::string& mode, int64_t bytes)
    {
        static const std::string script = writeScript("qv-body-sender.py", kSender);
        return parseResult(AsyncCommand("python3 " + script + " " + std::to_string(server.port()) + " " + path + " "
            + mode + " " + std::to_string(bytes))
                               .wait(90000));
    }

    QvHttpServer server;
    SizeHandler* small = nullptr;
    SizeHandler* big = nullptr;
};

// Refused once its length, or its chunks, pass the cap: what the client got to send is the cap
// plus what the sockets buffer on the way, not the gigabyte.
TEST_F(HttpBodyCap, BodyOverItsCapIsRefusedWithoutBeingRead)
{
    listen();
    constexpr int64_t kGiB = int64_t(1) << 30;
    constexpr int64_t kBuffers = 8 << 20; // loopback socket buffers of both ends, generously
    for (const char* mode : {"length", "chunked"}) {
        SendResult r = send("/small", mode, kGiB);
        EXPECT_EQ(r.status, "HTTP/1.1 413 Payload Too Large") << mode;
        EXPECT_GE(r.sent, 0) << mode;
        EXPECT_LT(r.sent, kDefaultCap + kBuffers) << mode;
    }
    EXPECT_EQ(small->calls, 0);
}

TEST_F(HttpBodyCap, RouteThatRaisedItsCapTakesTheBody)
{
    listen();
    // 32 MiB in place of the gigabyte: the whole body is held in memory once it is read.
    const int64_t size = int64_t(32) << 20;
    for (const char* mode : {"length", "chunked"}) {
        SendResult r = send("/big", mode, size);
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << mode;
        EXPECT_EQ(r.body, std::to_string(size)) << mode;
    }
    // curl sends a body this large after "Expect: 100-continue", which the raised cap admits.
    const std::string file = testing::TempDir() + "/qv-body.bin";
    qvTestRun("head -c " + std::to_string(size) + " /dev/zero > " + file);
    std::string out = AsyncCommand(
        "curl -s --max-time 60 --data-binary @" + file + " http://127.0.0.1:" + std::to_string(server.port()) + "/big")
                          .wait(90000);
    std::remove(file.c_str());
    EXPECT_EQ(out, std::to_string(size));
    // Below its cap, the small route takes its body as well.
    SendResult r = send("/small", "length", kDefaultCap);
    EXPECT_EQ(r.body, std::to_string(kDefaultCap));
}

TEST_F(HttpBodyCap, ExpectContinueOverTheCapGets413InsteadOf100)
{
    listen();
    SendResult r = send("/small", "expect", kDefaultCap + 1);
    EXPECT_EQ(r.status, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(r.sent, 0);
    r = send("/big", "expect", kDefaultCap + 1);
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, std::to_string(kDefaultCap + 1));
}

TEST_F(HttpBodyCap, BodyThatStallsIsAnswered408)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpBodyTimeoutMs = 300; });
    listen();
    SendResult r = send("/small", "drip", 100);
    EXPECT_EQ(r.status, "HTTP/1.1 408 Request Timeout");
    EXPECT_LT(r.sent, 100);
    EXPECT_EQ(small->calls, 0);
}

// A handler that answers late: the body time-out watches the peer, not the handler, so a request
// whose body arrived whole is answered however long the handler takes.
class LateHandler : public QvHttpHandler
{
public:
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        QvTimer::singleShot(1500, [client, request] {
            QvHttpRespone respone;
            respone.setText("late " + std::to_string(request.body().size()));
            client->response(std::move(respone), request);
        });
    }
};

TEST_F(HttpBodyCap, HeldRequestIsAnsweredPastTheBodyTimeOut)
{
    ScopedNetConfig config([](QvNetConfig& c) { c.httpBodyTimeoutMs = 300; });
    server.addRoute("/late", new LateHandler);
    listen();
    for (const char* mode : {"length", "chunked"}) {
        SendResult r = send("/late", mode, 60000);
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << mode;
        EXPECT_EQ(r.body, "late 60000") << mode;
    }
}

// The head filter answers before any body byte is read, or raises the cap of one request.
TEST_F(HttpBodyCap, HeadFilterAnswersAtOnceOrRaisesTheCap)
{
    std::vector<std::string> seen;
    server.setHeadFilter([&](QvHttpServerClient*, const QvHttpRequest& request, int64_t& cap, QvHttpRespone& answer) {
        seen.push_back(request.path() + " " + std::to_string(cap) + " " + std::to_string(request.body().size()));
        if (request.queryParam("token") == "raise") {
            cap = int64_t(1) << 20;
            return true;
        }
        if (request.queryParam("token") == "ok")
            return true;
        answer.setStatusCode(401);
        answer.setText("login first");
        return false;
    });
    listen();
    SendResult r = send("/small?token=no", "length", int64_t(1) << 30);
    EXPECT_EQ(r.status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(r.body, "login first");
    EXPECT_LT(r.sent, 8 << 20);
    r = send("/small?token=raise", "chunked", 512 << 10);
    EXPECT_EQ(r.body, std::to_string(512 << 10));
    r = send("/small?token=ok", "chunked", 512 << 10);
    EXPECT_EQ(r.status, "HTTP/1.1 413 Payload Too Large");
    // A request without a body meets the filter too, and its refusal closes the connection.
    std::string out =
        AsyncCommand("curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(server.port()) + "/big?token=no")
            .wait();
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(out.find("connection: close"), std::string::npos) << out;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "/small 65536 0");
    EXPECT_EQ(seen[3], "/big 67108864 0");
    EXPECT_EQ(small->calls + big->calls, 1);
}

// A thousand clients, each having declared a body within the cap and sent half of it, are all
// held unanswered, the server holding no more than the cap and some slack for each; a client
// arriving meanwhile is served.
TEST_F(HttpBodyCap, ThousandUnfinishedBodiesKeepMemoryBounded)
{
    constexpr int kClients = 1000;
    constexpr int64_t kDeclared = 60 << 10;
    constexpr int64_t kSent = 30 << 10;
    ScopedNetConfig config([](QvNetConfig& c) {
        c.httpMaxConnections = 2 * kClients;
        c.httpMaxConnectionsPerPeer = 2 * kClients;
    });
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    listen();
    const int64_t before = residentBytes();
    const std::string script = writeScript("qv-body-holder.py", kHolder);
    AsyncCommand holder("python3 " + script + " " + std::to_string(server.port()) + " " + std::to_string(kClients) + " "
        + std::to_string(kDeclared) + " " + std::to_string(kSent) + " 3");
    int64_t peak = before;
    pumpUntil(
        [&] {
            peak = std::max(peak, residentBytes());
            return holder.done();
        },
        90000);
    const std::string out = holder.wait();
    EXPECT_NE(out.find("holding " + std::to_string(kClients * kSent) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("served 10\n"), std::string::npos) << out;
    EXPECT_NE(out.find("answered 0\n"), std::string::npos) << out;
    EXPECT_EQ(small->calls, 1);
    // The bodies are held as they came, 30 MB in all. The slack is two read buffers (the one a
    // read filled and the one waiting for the next read) with the connection's objects, and
    // the freed memory that the sanitizer's quarantine keeps resident.
    constexpr int64_t kSlack = 128 << 10;
#if defined(__SANITIZE_THREAD__)
    // The thread checker's shadow memory costs several bytes for every byte the server touches.
    constexpr int64_t kShadowFactor = 4;
#else
    constexpr int64_t kShadowFactor = 1;
#endif
    EXPECT_LT(peak - before, kShadowFactor * kClients * (kDefaultCap + kSlack)) << "peak grew " << (peak - before);
}

// One event stream's events and where each of its readers is in it. A writer that writes on
// while blocked sends every new event at once; a paced one sends only while the reader's
// connection is not write-blocked, and goes on at `writable`. Shared with the connections'
// slots, which may outlive the test's scope.
struct EventSource
{
    struct Reader
    {
        QvObjectPointer stream;
        QvHttpServerClient* client; // alive while its stream, a child of it, is
        int next = 0;
    };

    void flush(Reader& reader)
    {
        auto* stream = static_cast<QvHttpStream*>(reader.stream.object());
        while (stream && reader.next < produced && !(paced && reader.client->writeBlocked()))
            stream->send(padding, "", std::to_string(reader.next++));
    }
    void produce(int count)
    {
        produced += count;
        for (Reader& reader : readers)
            flush(reader);
    }
    long alive() const
    {
        return std::count_if(readers.begin(), readers.end(), [](const Reader& r) { return r.stream.object(); });
    }

    bool paced = false;
    int produced = 0;
    std::vector<Reader> readers;
    const std::string padding = std::string(1000, 'p');
};

// Two readers of one event stream: the one that stopped reading is cut off, the other gets
// every event in order. A writer that writes on while blocked has it closed once four send
// bounds are unsent; a paced writer never gets there and has it closed at the stall time. The
// other time-outs lie far beyond the wait, so only the path under test can cut it off.
TEST_F(HttpBodyCap, StalledStreamReaderIsClosedWhileTheOtherKeepsUp)
{
    struct Case
    {
        const char* writer;
        bool paced;
        int stallMs;
    };
    const Case cases[] = {{"writes on while blocked", false, 600000}, {"waits for writable", true, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        ScopedNetConfig config([&](QvNetConfig& n) {
            n.httpSendBound = 256 << 10;
            n.httpStallTimeoutMs = c.stallMs;
            n.httpSendTimeoutMs = 600000;
        });
        auto source = std::make_shared<EventSource>();
        source->paced = c.paced;
        QvHttpServer events;
        events.addRoute("/events", new FnHandler([source](QvHttpServerClient* client, const QvHttpRequest&) {
            auto* stream = new QvHttpStream(client);
            stream->setSSE(true);
            stream->open();
            const size_t at = source->readers.size();
            source->readers.push_back({stream->guardPointer(), client});
            connect(&client->writable, stream, [source, at] { source->flush(source->readers[at]); });
        }));
        ASSERT_TRUE(events.listen("127.0.0.1", 0));
        RawClient stalled(events.port(), 4096);
        RawClient reader(events.port());
        stalled.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
        reader.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(pumpUntil([&] { return source->readers.size() == 2; }, 30000));

        QvTimer timer;
        connect(&timer.timeout, &timer, [&] { source->produce(20); });
        timer.start(1);
        // The reader keeps reading while the server writes far more than the stalled one's buffers.
        ASSERT_TRUE(pumpUntil(
            [&] {
                reader.readUntil([](const std::string&) { return true; }, 1);
                return source->alive() == 1 && source->produced > 4000;
            },
            30000))
            << "streams alive " << source->alive() << " events " << source->produced;
        timer.stop();
        const int last = source->produced;
        reader.readUntil(
            [&](const std::string& r) { return r.find("id: " + std::to_string(last - 1) + "\n") != std::string::npos; },
            30000);
        size_t at = 0;
        for (int id = 0; id < last; ++id) {
            at = reader.received.find("id: " + std::to_string(id) + "\n", at);
            ASSERT_NE(at, std::string::npos) << "event " << id << " missing or out of order";
        }
        reader.close();
        EXPECT_TRUE(pumpUntil([&] { return source->alive() == 0; }, 30000));
    }
}

} // namespace
