#pragma once
// What the update tests share: a certificate for 127.0.0.1, Ed25519 keys and signatures made by
// the openssl program, and an https nginx that serves www/ with byte ranges, a throttled slow/,
// a norange/ that ignores Range, and /report passed on to a python recorder.

#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

class OtaPeers
{
public:
    OtaPeers()
    {
        const std::string script = R"(set -e
cd "$1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.pem 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout stranger.key -out stranger.pem 2>/dev/null
for k in signer other; do
  openssl genpkey -algorithm ed25519 -out $k.key
  openssl pkey -in $k.key -pubout -out $k.pub
done
mkdir -p reports
)";
        qvTestWriteFile(m_dir / "make.sh", script);
        int status = -1;
        qvTestRun("bash " + m_dir / "make.sh" + " " + m_dir.path(), &status);
        EXPECT_EQ(status, 0) << "openssl could not make the keys";
        const std::string recorder = R"(import http.server, sys, os
dir = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        n = len(os.listdir(dir))
        with open(os.path.join(dir, 'tmp'), 'wb') as f:
            f.write((self.headers.get('Content-Type', '') + '\n').encode() + body)
        os.rename(os.path.join(dir, 'tmp'), os.path.join(dir, 'report-%d' % n))
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
    def log_message(self, *a): pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[3])), H).serve_forever()
)";
        qvTestWriteFile(m_dir / "recorder.py", recorder);
        m_recorder = QvTestServers::python({m_dir / "recorder.py", m_dir / "reports"}, m_dir / "recorder.log");
        EXPECT_TRUE(m_recorder) << "the report recorder did not start";
        m_nginx = startNginx(m_dir.path(), 0);
        EXPECT_TRUE(m_nginx) << "nginx did not start";
    }

    // nginx over https on dir/www (the port 0: a free one).
    std::unique_ptr<QvTestServer> startNginx(const std::string& dir, int port) const
    {
        const std::string extra = "    location /slow/ { limit_rate 32k; }\n"
                                  "    location /norange/ { max_ranges 0; }\n"
                                  "    location = /report { proxy_pass http://127.0.0.1:"
            + std::to_string(m_recorder ? m_recorder->port() : 1) + "/report; }\n";
        return QvTestServers::nginx(dir, extra, {m_dir / "server.pem", m_dir / "server.key", port});
    }

    bool ready() const { return m_nginx && m_recorder; }
    const QvTestTempDir& dir() const { return m_dir; }
    std::string www(const std::string& name) const { return m_dir / ("www/" + name); }
    std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
    int port() const { return m_nginx->port(); }
    std::string ca() const { return qvTestReadFile(m_dir / "server.pem"); }
    std::string caFile() const { return m_dir / "server.pem"; }
    std::string strangerCa() const { return qvTestReadFile(m_dir / "stranger.pem"); }
    std::string publicKeyFile(const std::string& who = "signer") const { return m_dir / (who + ".pub"); }
    std::string reportsDir() const { return m_dir / "reports"; }

    // Base64 Ed25519 signature of the file's SHA-256 digest, by "signer" or "other".
    std::string sign(const std::string& path, const std::string& who = "signer") const
    {
        int status = -1;
        // pkeyutl signs a file whole: Ed25519 takes no stream.
        const std::string digest = m_dir / "digest.bin";
        const std::string out = qvTestRun("openssl dgst -sha256 -binary -out " + digest + " " + qvTestShellQuote(path)
                + " && openssl pkeyutl -sign -rawin -inkey " + m_dir / (who + ".key") + " -in " + digest
                + " | base64 -w0",
            &status);
        EXPECT_EQ(status, 0);
        return out;
    }

private:
    QvTestTempDir m_dir{"qvota"};
    std::unique_ptr<QvTestServer> m_recorder;
    std::unique_ptr<QvTestServer> m_nginx;
};

inline std::string otaRandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = char(gen());
    return bytes;
}
