#pragma once
// Real servers for HTTP tests and benchmarks, started as children on 127.0.0.1 with a free
// port and everything they write (config, pid, logs, temp files) inside a scratch
// directory the caller owns. Header-only so test programs and benchmarks can share it.
//
//   auto nginx = QvTestServers::nginx(dir);             // serves dir + "/www"
//   auto tls = QvTestServers::nginx(dir, "", {cert, key}); // the same over https
//   auto proxy = QvTestServers::tinyproxy(dir, "u", "p"); // 407 without these credentials
//   auto py = QvTestServers::python({script, "--flag"}, log); // script gets "--port N" appended
//   auto tls = QvTestServers::opensslHttpServer(dir, cert, key); // files hold whole responses

#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestListener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QvTestServer
{
public:
    QvTestServer(pid_t pid, int port) : m_pid(pid), m_port(port) {}
    ~QvTestServer() { stop(); }
    QvTestServer(const QvTestServer&) = delete;
    QvTestServer& operator=(const QvTestServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // "127.0.0.1:port", the authority of the server.
    std::string authority() const { return "127.0.0.1:" + std::to_string(m_port); }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid;
    int m_port;
};

namespace QvTestServers {

// The socket inodes ("socket:[N]") listening on the TCP port, IPv4 or IPv6.
inline std::vector<std::string> listeningSockets(int port)
{
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::FILE* f = std::fopen(table, "r");
        if (!f)
            continue;
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            char local[128], state[8];
            unsigned long inode = 0;
            if (std::sscanf(line, " %*d: %127s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3)
                continue;
            const char* colon = std::strrchr(local, ':');
            if (colon && std::strcmp(state, "0A") == 0 && std::strtol(colon + 1, nullptr, 16) == port)
                inodes.push_back("socket:[" + std::to_string(inode) + "]");
        }
        std::fclose(f);
    }
    return inodes;
}

// Whether the process itself listens on the port. Another program may have taken the port
// between its choice and the child's bind, and would answer in the child's place. Read from
// /proc, not by connecting: a listener that does not accept fills its backlog, and connects to
// it then hang.
inline bool listensOn(pid_t pid, int port)
{
    const std::vector<std::string> inodes = listeningSockets(port);
    if (inodes.empty())
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        char target[128];
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n > 0 && std::find(inodes.begin(), inodes.end(), std::string(target, size_t(n))) != inodes.end())
            found = true;
    }
    ::closedir(dir);
    return found;
}

// Starts argvFor(port) on a free port with stdout and stderr sent to logFile; returns once the
// child itself listens on the port, or null when it exits or 30 s pass first. A child that lost
// its port to another program is tried again on a new one. A fixed port other than 0 is taken
// as is (a server started again keeps its URLs).
inline std::unique_ptr<QvTestServer> launch(const std::function<std::vector<std::string>(int port)>& argvFor,
    const std::string& logFile, const std::string& cwd = "", int fixedPort = 0)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = fixedPort != 0 ? fixedPort : qvTestFreePort();
        const std::vector<std::string> argv = argvFor(port);
        // Everything the child needs is made before fork: the parent has other threads.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Closed by the child's exec: until then the child still holds the parent's sockets (a
        // listener on the very port included), so its own are looked for only after it.
        int execed[2];
        if (::pipe2(execed, O_CLOEXEC) != 0)
            return nullptr;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(execed[0]);
            int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                ::dup2(null, 0);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(execed[1]);
        char byte;
        while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(execed[0]);
        if (pid < 0)
            return nullptr;
        bool exited = false;
        for (int i = 0; i < 3000 && !exited; ++i) {
            if (listensOn(pid, port))
                return std::make_unique<QvTestServer>(pid, port);
            exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
            if (!exited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited) {
            QvTestServer(pid, port).stop();
            return nullptr;
        }
        // A port taken by another listener explains the exit; anything else is the child's own failure.
        if (listeningSockets(port).empty()) {
            std::fprintf(stderr, "%s exited early; see %s\n", argv[0].c_str(), logFile.c_str());
            return nullptr;
        }
    }
    return nullptr;
}

// nginx serving dir/www (created when missing) with gzip on (for text/plain and JSON of
// any size, so text files come chunked and compressed), keep-alive, and these locations:
// /r301 and /r302 redirect to /hello.txt, /r307 to /headers; /gone is a 404 with a
// Content-Length body ("gone"); /cookie sets "sid=abc";
// /headers answers with what the request carried (Cookie, Authorization, Host,
// Content-Length, method). `extra` is added inside the server block.
struct QvTestNginxOptions
{
    // With a certificate and its key the server speaks https only.
    std::string certFile;
    std::string keyFile;
    int port = 0; // 0: a free one
};

inline std::unique_ptr<QvTestServer> nginx(
    const std::string& dir, const std::string& extra = "", const QvTestNginxOptions& options = {})
{
    ::mkdir((dir + "/www").c_str(), 0755);
    ::mkdir((dir + "/tmp").c_str(), 0755);
    return launch(
        [&](int port) {
            std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                               "pid "
                + dir + "/nginx.pid;\nerror_log " + dir
                + "/error.log warn;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path "
                + dir
                + "/tmp/body;\n"
                  "  proxy_temp_path "
                + dir
                + "/tmp/proxy;\n"
                  "  fastcgi_temp_path "
                + dir
                + "/tmp/fastcgi;\n"
                  "  uwsgi_temp_path "
                + dir
                + "/tmp/uwsgi;\n"
                  "  scgi_temp_path "
                + dir
                + "/tmp/scgi;\n"
                  "  types { text/plain txt; application/json json; application/octet-stream bin; }\n"
                  "  default_type application/octet-stream;\n"
                  "  keepalive_timeout 60s;\n  keepalive_requests 100000;\n"
                  "  gzip on;\n  gzip_min_length 1;\n  gzip_types text/plain application/json;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:"
                + std::to_string(port) + (options.certFile.empty() ? "" : " ssl") + ";\n"
                + (options.certFile.empty() ? std::string()
                                            : "    ssl_certificate " + options.certFile + ";\n    ssl_certificate_key "
                            + options.keyFile + ";\n")
                + "    root " + dir
                + "/www;\n"
                  "    location = /r301 { return 301 /hello.txt; }\n"
                  "    location = /r302 { return 302 /hello.txt; }\n"
                  "    location = /r307 { return 307 /headers; }\n"
                  "    location = /gone { default_type application/octet-stream; return 404 \"gone\"; }\n"
                  "    location = /cookie { add_header Set-Cookie \"sid=abc; Path=/\"; return 200 \"cookie set\"; }\n"
                  "    location = /headers { default_type application/octet-stream; return 200 "
                  "\"method=$request_method cookie=$http_cookie auth=$http_authorization host=$http_host "
                  "length=$http_content_length\"; }\n"
                + extra + "\n  }\n}\n";
            qvTestWriteFile(dir + "/nginx.conf", conf);
            return std::vector<std::string>{
                "/usr/sbin/nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"};
        },
        dir + "/nginx.out", "", options.port);
}

// tinyproxy on a free port, allowing CONNECT to any port; with a user it answers 407 to
// requests without "Proxy-Authorization: Basic" for user:password.
inline std::unique_ptr<QvTestServer> tinyproxy(
    const std::string& dir, const std::string& user = "", const std::string& password = "")
{
    return launch(
        [&](int port) {
            std::string conf = "Port " + std::to_string(port)
                + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                  "Allow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Info\n"
                  "LogFile \""
                + dir + "/tinyproxy.log\"\nPidFile \"" + dir + "/tinyproxy.pid\"\n";
            if (!user.empty())
                conf += "BasicAuth " + user + " " + password + "\n";
            qvTestWriteFile(dir + "/tinyproxy.conf", conf);
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
        },
        dir + "/tinyproxy.out");
}

// A python server script (Debian's interpreter); "--port N" is appended to args.
inline std::unique_ptr<QvTestServer> python(const std::vector<std::string>& args, const std::string& logFile)
{
    return launch(
        [&](int port) {
            std::vector<std::string> argv = {"/usr/bin/python3"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back("--port");
            argv.push_back(std::to_string(port));
            return argv;
        },
        logFile);
}

// `python3 -m http.server` on dir: HTTP/1.0, one connection per request.
inline std::unique_ptr<QvTestServer> pythonHttpServer(const std::string& dir)
{
    return launch(
        [&](int port) {
            return std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                "127.0.0.1", "--directory", dir};
        },
        dir + "/http.server.out");
}

// `openssl s_server -HTTP` on dir with this certificate and key: "GET /name" answers with
// the bytes of dir/name, which hold a whole HTTP response (status line, head and body).
inline std::unique_ptr<QvTestServer> opensslHttpServer(
    const std::string& dir, const std::string& certFile, const std::string& keyFile)
{
    return launch(
        [&](int port) {
            return std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept",
                "127.0.0.1:" + std::to_string(port), "-cert", certFile, "-key", keyFile, "-HTTP", "-quiet"};
        },
        dir + "/s_server.out", dir);
}

} // namespace QvTestServers
