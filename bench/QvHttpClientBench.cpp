// The HTTP client next to outside tools on the same loopback servers: download of a 1 GiB file
// from nginx against `curl -o /dev/null`, the same download written to a file as it arrives
// against `curl -o FILE` with the peak memory of each (bench/run_http_download.sh runs that pair
// pinned and interleaved), small GETs over one kept-alive connection against
// `wrk` (the server's ceiling), and the cost per chunk of a streamed chunked reply of small
// SSE-like chunks at 10k and 100k chunks (it must stay linear). Prints the ratios at the end.
#include "QvCore/QvApplication.h"
#include "QvCore/QvEventLoop.h"
#include "QvNet/QvNetworkAccessManager.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"

#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int64_t kBigFileBytes = 1LL << 30;
const char kSmallBody[] = "a small body of a kept-alive exchange\n";

// nginx serving a sparse 1 GiB file and a small one from a scratch directory.
struct Nginx
{
    QvTestTempDir scratch{"qvbench-http"};
    const std::string dir = scratch.path();
    std::unique_ptr<QvTestServer> server;

    Nginx()
    {
        server = QvTestServers::nginx(dir);
        if (std::FILE* big = std::fopen((dir + "/www/big.bin").c_str(), "wb")) {
            // Sparse: the file costs neither disk nor time to make.
            if (ftruncate(fileno(big), kBigFileBytes) != 0)
                std::perror("ftruncate");
            std::fclose(big);
        }
        qvTestWriteFile(dir + "/www/small.bin", kSmallBody);
    }
};

Nginx& nginx()
{
    static Nginx instance;
    return instance;
}

// Sends the same chunked reply of `chunks` SSE-like events to every request, one kept-alive
// connection at a time.
class ChunkServer
{
public:
    explicit ChunkServer(int chunks)
    {
        m_response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < chunks; ++i) {
            std::string event = "data: {\"delta\":\"tok" + std::to_string(i) + "\"}\n\n";
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", event.size());
            m_response += size + event + "\r\n";
        }
        m_response += "0\r\n\r\n";
        m_thread = std::thread([this] { serve(); });
    }
    ~ChunkServer()
    {
        m_stopping = true;
        m_listener.shutdown();
        ::shutdown(m_connection.load(), SHUT_RDWR);
        m_thread.join();
    }

    std::string url() const { return m_listener.url("/events"); }

private:
    void serve()
    {
        while (!m_stopping) {
            int fd = m_listener.accept();
            if (fd < 0)
                return;
            m_connection = fd;
            std::string request;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                request.append(buf, size_t(n));
                for (size_t end; (end = request.find("\r\n\r\n")) != std::string::npos;) {
                    request.erase(0, end + 4);
                    if (!writeAll(fd))
                        break;
                }
            }
            m_connection = -1;
            ::close(fd);
        }
    }
    bool writeAll(int fd)
    {
        for (size_t done = 0; done < m_response.size();) {
            ssize_t n = ::write(fd, m_response.data() + done, m_response.size() - done);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    std::string m_response;
    QvTestListener m_listener{0, 4};
    std::atomic<int> m_connection{-1};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// One GET on the calling thread's loop, the body read piece by piece as a streaming reader
// does (and written to `fd` when one is given); returns the body bytes and counts the readyRead
// signals, or -1 when it failed.
int64_t fetch(QvNetworkAccessManager& manager, const std::string& url, int64_t* pieces = nullptr, int fd = -1)
{
    QvNetworkReply* reply = manager.get(QvNetworkRequest(url));
    int64_t bytes = 0;
    bool written = true;
    const auto take = [&] {
        const QvByteArray piece = reply->readAll();
        bytes += piece.size();
        if (fd >= 0 && !piece.isEmpty())
            written = written && ::write(fd, piece.constData(), size_t(piece.size())) == piece.size();
    };
    QvEventLoop loop;
    connect(
        &reply->readyRead,
        [&] {
            take();
            if (pieces)
                ++*pieces;
        },
        Qv::Direct);
    connect(
        &reply->finished,
        [&] {
            take();
            loop.quit();
        },
        Qv::Direct);
    loop.exec();
    bool ok = reply->error() == QvNetworkReply::NoError && written;
    delete reply;
    return ok ? bytes : -1;
}

// Peak resident memory in MiB of this process, or of its largest child that has ended.
double peakRssMiB(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void BM_Download_QvNetworkAccessManager(benchmark::State& state)
{
    QvNetworkAccessManager manager;
    manager.setMaxBodySize(2 * kBigFileBytes); // a streaming reader holds little of it at a time
    for (auto _ : state) {
        if (fetch(manager, nginx().server->url("/big.bin")) != kBigFileBytes) {
            state.SkipWithError("short download");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBigFileBytes);
}
BENCHMARK(BM_Download_QvNetworkAccessManager)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download_Curl(benchmark::State& state)
{
    const std::string command = "curl -sf -o /dev/null " + nginx().server->url("/big.bin");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBigFileBytes);
}
BENCHMARK(BM_Download_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The body goes to a file as it arrives, with the manager's default body cap: the reply holds
// only what the reader has not taken yet.
void BM_DownloadToFile_QvNetworkAccessManager(benchmark::State& state)
{
    QvNetworkAccessManager manager;
    const std::string path = nginx().dir + "/qv-out.bin";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int64_t bytes = fetch(manager, nginx().server->url("/big.bin"), nullptr, fd);
        ::close(fd);
        ::unlink(path.c_str());
        if (bytes != kBigFileBytes) {
            state.SkipWithError("short download");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBigFileBytes);
    state.counters["peak_rss_MiB"] = peakRssMiB(RUSAGE_SELF);
}
BENCHMARK(BM_DownloadToFile_QvNetworkAccessManager)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadToFile_Curl(benchmark::State& state)
{
    const std::string path = nginx().dir + "/curl-out.bin";
    const std::string command = "curl -sf -o " + path + " " + nginx().server->url("/big.bin");
    for (auto _ : state) {
        const bool ok = std::system(command.c_str()) == 0;
        ::unlink(path.c_str());
        if (!ok) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBigFileBytes);
    state.counters["peak_rss_MiB"] = peakRssMiB(RUSAGE_CHILDREN);
}
BENCHMARK(BM_DownloadToFile_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepAliveGets_QvNetworkAccessManager(benchmark::State& state)
{
    QvNetworkAccessManager manager;
    const std::string url = nginx().server->url("/small.bin");
    fetch(manager, url); // the connection the loop then reuses
    for (auto _ : state) {
        if (fetch(manager, url) != int64_t(sizeof kSmallBody - 1)) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveGets_QvNetworkAccessManager)->Unit(benchmark::kMicrosecond)->UseRealTime();

// wrk with one thread and one connection: the same sequential exchange, as fast as nginx goes.
void BM_KeepAliveGets_Wrk(benchmark::State& state)
{
    const std::string command = "wrk -t1 -c1 -d2s " + nginx().server->url("/small.bin");
    double requestsPerSecond = 0;
    for (auto _ : state) {
        std::string out;
        if (std::FILE* pipe = popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
                out.append(buf, n);
            pclose(pipe);
        }
        size_t at = out.find("Requests/sec:");
        if (at == std::string::npos) {
            state.SkipWithError("wrk failed");
            break;
        }
        requestsPerSecond = std::atof(out.c_str() + at + 13);
    }
    state.counters["items_per_second"] = requestsPerSecond;
}
BENCHMARK(BM_KeepAliveGets_Wrk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StreamedChunks(benchmark::State& state)
{
    const int chunks = int(state.range(0));
    ChunkServer server(chunks);
    QvNetworkAccessManager manager;
    int64_t pieces = 0;
    for (auto _ : state) {
        if (fetch(manager, server.url(), &pieces) <= 0) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * chunks);
    state.counters["readyRead_per_reply"] = double(pieces) / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_StreamedChunks)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output, plus the runs kept by name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred)
                m_runs[run.benchmark_name()] = run;
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\n");
        ratio("download MB/s", "BM_Download_QvNetworkAccessManager/real_time", "BM_Download_Curl/real_time",
            "bytes_per_second", 1e-6, "curl");
        ratio("download to a file MB/s", "BM_DownloadToFile_QvNetworkAccessManager/real_time",
            "BM_DownloadToFile_Curl/real_time", "bytes_per_second", 1e-6, "curl");
        ratio("keep-alive GETs/s", "BM_KeepAliveGets_QvNetworkAccessManager/real_time",
            "BM_KeepAliveGets_Wrk/iterations:1/real_time", "items_per_second", 1, "wrk");
        const Run* small = find("BM_StreamedChunks/10000/real_time");
        const Run* large = find("BM_StreamedChunks/100000/real_time");
        if (small && large) {
            double a = perChunkNs(*small, 10000), b = perChunkNs(*large, 100000);
            std::printf("streamed chunks: %.1f ns/chunk at 10k, %.1f ns/chunk at 100k, ratio 100k/10k %.2f "
                        "(1.00 is linear)\n",
                a, b, b / a);
        }
    }

private:
    const Run* find(const std::string& name) const
    {
        auto it = m_runs.find(name);
        return it == m_runs.end() ? nullptr : &it->second;
    }
    void ratio(const char* what, const std::string& ours, const std::string& theirs, const char* counter, double scale,
        const char* tool) const
    {
        const Run* a = find(ours);
        const Run* b = find(theirs);
        if (!a || !b)
            return;
        double x = a->counters.at(counter) * scale, y = b->counters.at(counter) * scale;
        std::printf("%s: QvNetworkAccessManager %.0f, %s %.0f, ratio %.2f\n", what, x, tool, y, x / y);
    }
    static double perChunkNs(const Run& run, int chunks)
    {
        return run.real_accumulated_time / double(run.iterations) / chunks * 1e9;
    }

    std::map<std::string, Run> m_runs;
};

} // namespace

int main(int argc, char** argv)
{
    QvApplication app;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
