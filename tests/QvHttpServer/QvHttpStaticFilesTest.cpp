/*
 * Exercises static file serving end to end: a server answers over loopback, and curl, a raw socket
 * or a Python script checks status, headers and body. One folder tree and a few built-in resources
 * are made once for the StaticFiles suite, while each test gets its routes afresh from SetUp.
 * Expected values come from fixed contents and fixed modification times, or are read back from the
 * same files. Tests share that tree, so a file changed by one test is changed for those that run
 * after it. The last test stands apart with its own folder, because it replaces the link its root
 * is reached through.
 */
#include "QvHttpServer/QvHttpStaticFiles.h"

#include "QvCore/QvCompress.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvResources.h"
#include "tests/QvHttpServer/HttpClientTest.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// Builds predictable text in which neighbouring rows differ: each 26-letter row starts one letter
// later than the row before. Index 0 gives 'a', index 1 gives 'h', and index 26 gives (182 + 1) %
// 26 = 1, so 'b'. The text repeats after 676 bytes, which does not divide 65536, so bytes taken
// from a wrong block or offset show up in a comparison unless the shift is a multiple of 676.
std::string letterPattern(int size)
{
    std::string out(size_t(size), '\0');
    for (int i = 0; i < size; ++i)
        out[size_t(i)] = char('a' + (i * 7 + i / 26) % 26);
    return out;
}

// Makes a real gzip stream, which the --compressed check needs because curl has to decode it. The
// other gzip checks compare against the stored file, so they do not depend on the exact bytes the
// compressor produces.
std::string gzipOf(const std::string& text)
{
    return str_fromUtf8(qvCompressBlock(QvByteArray(text.data(), int(text.size())), GZip, 9).value());
}

// Sets a file's modification time to whole seconds plus `nanos`.
void setMtime(const std::string& path, time_t seconds, long nanos)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value. The ASSERT leaves only this helper on failure, so the caller carries on with its next
    // step.
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// These arrays end in a NUL from the string literal, which is why they are registered with sizeof
// minus one. Counting it would add a zero byte to the served bodies and fail the comparisons.
const unsigned char kResIndex[] = "<p>res</p>";
const unsigned char kResApp[] = "var res = 1;";
const unsigned char kResGz[] = "GZ-BYTES";

// Holds the shared folder tree and the three routes: built-in resources under /res/, the folder
// reached through a link under /via/, and the plain folder for everything else.
class StaticFiles : public HttpClientTest
{
protected:
    // Builds the tree top down, since each file and link needs its parent folder first. Everything
    // a request must not reach lies beside www, in www2 and outside, so an escape would find a
    // real file and return its text instead of failing by accident.
    static void SetUpTestSuite()
    {
        dir = new QvTestTempDir;
        const std::string root = dir->file("www");
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir->file("www/sub").c_str(), 0755), 0);
        // The name begins with the root's own name, so a check that only compared the text prefix
        // "www" would accept paths in this folder.
        ASSERT_EQ(::mkdir(dir->file("www2").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir->file("outside").c_str(), 0755), 0);
        dir->save("www/index.html", "<html>home</html>");
        dir->save("www/app.js", appJs());
        dir->save("www/app.js.gz", gzipOf(appJs()));
        dir->save("www/both.js", "plain both");
        // The variants of both.js hold plain text, not compressed data. The server is expected to
        // send a sibling's bytes as stored, and the distinct texts show which of the three files
        // was chosen.
        dir->save("www/both.js.gz", "GZ both");
        dir->save("www/both.js.br", "BR both");
        dir->save("www/data.bin", letterPattern(1000));
        dir->save("www/frac.bin", "x");
        dir->save("www/empty.txt", "");
        // 3 * 65536 + 32768 = 229376 bytes: three full 64 KiB blocks and a half one, so a transfer
        // done in such blocks ends on a partial block.
        dir->save("www/big.bin", letterPattern(3 * 65536 + 32768));
        dir->save("www/a file.txt", "blank");
        dir->save("www/esc.js", "plain esc");
        dir->save("www2/secret.txt", "sibling secret");
        dir->save("outside/secret.txt", "outside secret");
        dir->save("outside/esc.js.gz", "outside gz");
        // A relative link target is resolved from the folder holding the link, not from the
        // working directory. From www one ".." reaches the top of the temporary folder; the link
        // inside www/via further down needs two.
        ASSERT_EQ(::symlink("../outside/secret.txt", dir->file("www/link-out.txt").c_str()), 0);
        ASSERT_EQ(::symlink("../outside", dir->file("www/dir-out").c_str()), 0);
        ASSERT_EQ(::symlink("data.bin", dir->file("www/link-in.bin").c_str()), 0);
        ASSERT_EQ(::symlink("../outside/esc.js.gz", dir->file("www/esc.js.gz").c_str()), 0);
        ASSERT_EQ(::mkdir(dir->file("www/via").c_str(), 0755), 0);
        dir->save("www/via/in.txt", "through the link");
        ASSERT_EQ(::symlink("../../outside/secret.txt", dir->file("www/via/out.txt").c_str()), 0);
        ASSERT_EQ(::symlink("www", dir->file("www-link").c_str()), 0);
        ASSERT_EQ(::mkfifo(dir->file("www/pipe").c_str(), 0644), 0);
        // The fixed time is what allows literal dates in the tests: 1700000000 is Tue, 14 Nov 2023
        // 22:13:20 GMT. The next file gets the same second plus half a second, to test how
        // fractions compare.
        setMtime(dir->file("www/data.bin"), 1700000000, 0);
        setMtime(dir->file("www/frac.bin"), 1700000000, 500000000);

        QvResources::instance()->add(":/web/res/index.html", kResIndex, sizeof kResIndex - 1, 1700000000000L);
        QvResources::instance()->add(":/web/res/app.js", kResApp, sizeof kResApp - 1, 1700000000000L);
        // Registered without a plain only.js, so a client that does not accept gzip has nothing to
        // fall back to.
        QvResources::instance()->add(":/web/res/only.js.gz", kResGz, sizeof kResGz - 1, 1700000000000L);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override
    {
        HttpClientTest::SetUp();
        server.addRoute("/res/<path:path>", new QvHttpStaticFiles(":/web"));
        server.addRoute("/via/<path:path>", new QvHttpStaticFiles(dir->file("www-link")));
        auto* files = new QvHttpStaticFiles(dir->file("www"));
        // Zero is set on this route alone, and the tests expect "public, max-age=0" from it. The
        // other two handlers keep the value they were constructed with, which is why /res/ answers
        // with different cache headers.
        files->cacheMaxAge = 0;
        server.addRoute("/<path:path>", files);
    }

    // Recomputed on each call with the same result, so it serves both as file content and as
    // expected body. The pattern has letters only, so it cannot end the quoted JavaScript string
    // early.
    static std::string appJs() { return "function app() { return '" + letterPattern(4000) + "'; }\n"; }
    static std::string file(const std::string& name) { return dir->load("www/" + name); }

    // Static because the suite-wide set-up and tear-down are static and run outside any single
    // test object.
    static QvTestTempDir* dir;
};

QvTestTempDir* StaticFiles::dir = nullptr;

TEST_F(StaticFiles, MapsPathsAndContentTypes)
{
    // These are text-only checks: /srv/www need not exist. The trailing slash is dropped from the
    // root, so joined paths do not get a double one.
    QvHttpStaticFiles files("/srv/www/");
    EXPECT_EQ(files.root(), "/srv/www");
    EXPECT_EQ(files.localPath("/"), "/srv/www/index.html");
    EXPECT_EQ(files.localPath("/a/./b/../c.js"), "/srv/www/a/c.js");
    // localPath only folds the dots and may yield a path above the root. Refusing such a path is a
    // separate step, seen as status 403 in ConfinesPathsToTheRoot, so its result alone does not
    // prove that a path is inside.
    EXPECT_EQ(files.localPath("/../x"), "/srv/x");
    QvHttpStaticFiles resources(":/web");
    EXPECT_EQ(resources.localPath("/ui/../index.html"), ":/web/index.html");
    EXPECT_EQ(resources.localPath("/ui/"), ":/web/ui/index.html");

    // The table fixes the lookup rules: the extension is matched by exact case, so .HTML is
    // unknown; only the last extension counts, so .tar.zip is a zip; and a dot in a folder name is
    // not an extension. Unknown types become application/octet-stream.
    const std::pair<const char*, const char*> types[] = {
        {"/a.html", "text/html; charset=utf-8"},
        {"/a.mjs", "application/javascript; charset=utf-8"},
        {"/a.woff2", "font/woff2"},
        {"/a.HTML", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/a.tar.zip", "application/zip"},
    };
    for (const auto& [path, type] : types)
        EXPECT_EQ(QvHttpStaticFiles::getContentType(path), type) << path;
}

TEST_F(StaticFiles, ServesIndexWithValidators)
{
    HttpTestReply r = curlReply(quoted("/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>home</html>");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=0");
    EXPECT_EQ(r.header("content-length"), "17");
    struct stat st;
    ASSERT_EQ(::stat(dir->file("www/index.html").c_str(), &st), 0);
    // The entity tag is the size, a dash and the modification time in whole milliseconds.
    // index.html keeps the time it was written, so the expected value is read with stat. By the
    // same rule data.bin, 1000 bytes at 1700000000 seconds, has W/"1000-1700000000000".
    const long long ms = (long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
    EXPECT_EQ(r.header("etag"), "W/\"17-" + std::to_string(ms) + "\"");
    EXPECT_FALSE(r.header("last-modified").empty());

    HttpTestReply data = curlReply(quoted("/data.bin"));
    EXPECT_EQ(data.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(data.body, file("data.bin"));
}

TEST_F(StaticFiles, ConfinesPathsToTheRoot)
{
    // 403 stands for a path that leaves the root, by dots or by a link, even when the target
    // exists. 404 stands for a path inside that gives no regular file, such as a folder or a pipe.
    // A link whose target stays inside is served.
    const std::pair<const char*, int> cases[] = {
        {"/../outside/secret.txt", 403},
        {"/../www2/secret.txt", 403},
        {"/sub/../../www2/secret.txt", 403},
        {"/link-out.txt", 403},
        {"/dir-out/secret.txt", 403},
        {"/link-in.bin", 200},
        {"/missing.txt", 404},
        {"/sub", 404},
        {"/a%20file.txt", 404},
        {"/pipe", 404}, // opened without waiting for a writer: no file
        // A root reached through a link: its paths are checked link by link.
        {"/via/in.txt", 200},
        {"/via/out.txt", 403},
        {"/via/missing.txt", 404},
    };
    for (const auto& [path, status] : cases) {
        // Without --path-as-is curl folds "/../" itself before sending, and the server would never
        // see the dots under test.
        HttpTestReply r = curlReply("--path-as-is " + quoted(path));
        EXPECT_EQ(r.status, status) << path;
        if (status != 200) {
            EXPECT_EQ(r.body, std::to_string(status) + (status == 403 ? " Forbidden" : " Not Found")) << path;
            EXPECT_FALSE(r.has("content-type")) << path;
        }
    }
    EXPECT_EQ(curlOut(quoted("/link-in.bin")), file("data.bin"));
    EXPECT_EQ(curlOut(quoted("/via/in.txt")), "through the link");
    // A sibling that leaves the root is no variant: the plain file is served.
    HttpTestReply esc = curlReply("-H 'Accept-Encoding: gzip' " + quoted("/esc.js"));
    EXPECT_EQ(esc.body, "plain esc");
    EXPECT_FALSE(esc.has("content-encoding"));
}

TEST_F(StaticFiles, ConditionalRequests)
{
    // Taken from a live answer, so the cases test that the server recognises its own tag, whatever
    // its format is.
    const std::string etag = curlReply(quoted("/data.bin")).header("etag");
    const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
    struct Case
    {
        std::string args;
        int status;
    };
    // If-None-Match is compared as one value, so a list gets the full body even though it contains
    // the right tag. A date equal to the modification time gives 304 and one second earlier gives
    // 200. The older asctime form is understood, while an ISO date is not and counts as no
    // condition.
    const Case cases[] = {
        {"-H 'If-None-Match: " + etag + "'", 304},
        {"-H 'If-None-Match: " + etag + ", W/\"1-2\"'", 200},
        {"-z '" + lastModified + "'", 304},
        {"-H 'If-Modified-Since: Tue Nov 14 22:13:20 2023'", 304},
        {"-z 'Tue, 14 Nov 2023 22:13:19 GMT'", 200},
        {"-H 'If-Modified-Since: 2023-11-14T22:13:20Z'", 200},
        // If-None-Match present decides alone, even when the date would match.
        // (curl drops a body itself when -z's condition fails, so the header is given as such)
        {"-H 'If-None-Match: W/\"other\"' -H 'If-Modified-Since: " + lastModified + "'", 200},
        {"-H 'If-None-Match: " + etag + "' -z 'Mon, 01 Jan 2001 00:00:00 GMT'", 304},
    };
    for (const Case& c : cases) {
        HttpTestReply r = curlReply(c.args + " " + quoted("/data.bin"));
        EXPECT_EQ(r.status, c.status) << c.args;
        // A 304 must repeat the validators and the cache header, with an explicit zero length and
        // no body.
        if (c.status == 304) {
            EXPECT_EQ(r.header("content-length"), "0") << c.args;
            EXPECT_EQ(r.header("etag"), etag);
            EXPECT_EQ(r.header("last-modified"), lastModified);
            EXPECT_EQ(r.header("cache-control"), "public, max-age=0");
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_EQ(r.body.size(), 1000u) << c.args;
        }
    }
    // A modification time with a fraction of a second is later than its own whole-second date.
    HttpTestReply frac = curlReply(quoted("/frac.bin"));
    EXPECT_EQ(curlReply("-z '" + frac.header("last-modified") + "' " + quoted("/frac.bin")).status, 200);
}

TEST_F(StaticFiles, ByteRanges)
{
    const std::string data = file("data.bin");
    struct Case
    {
        const char* args;
        int status;
        const char* contentRange;
        int start;
        int length;
    };
    // Both ends of a range are inclusive, so 0-99 is 100 bytes. "-100" means the last 100: 1000 -
    // 100 = 900. An end past the file is cut to 999, but a start of 1000 is already one past the
    // last byte and gives 416, as do a reversed range and an empty suffix. Several ranges or an
    // unknown unit are ignored, and the whole file is sent with 200.
    const Case cases[] = {
        {"-r 0-99", 206, "bytes 0-99/1000", 0, 100},
        {"-r -100", 206, "bytes 900-999/1000", 900, 100},
        {"-r 900-", 206, "bytes 900-999/1000", 900, 100},
        {"-r 900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"-r 1000-", 416, "bytes */1000", 0, 0},
        {"-H 'Range: bytes=500-100'", 416, "bytes */1000", 0, 0},
        {"-H 'Range: bytes=-0'", 416, "bytes */1000", 0, 0},
        {"-r 0-1,5-6", 200, "", 0, 1000},
        {"-H 'Range: items=0-1'", 200, "", 0, 1000},
    };
    for (const Case& c : cases) {
        HttpTestReply r = curlReply(std::string(c.args) + " " + quoted("/data.bin"));
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.header("content-range"), c.contentRange) << c.args;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.length)) << c.args;
        // For the 416 rows the length is 0, so substr yields an empty string and the same line
        // checks that no body came.
        EXPECT_EQ(r.body, data.substr(size_t(c.start), size_t(c.length))) << c.args;
    }
    // Keep-alive holds after a range and after a 416: both answers are framed.
    const std::string each = " -o /dev/null -w '%{http_code} %{num_connects}\\n' ";
    // num_connects counts the new connections a transfer needed: 1 for the first, then 0, which
    // proves reuse. The output options are given twice because --next resets them for the request
    // that follows.
    const std::string two =
        curlOut(each + "-r 0-9 " + quoted("/data.bin") + " --next" + each + "-r 2000- " + quoted("/data.bin"));
    EXPECT_EQ(two, "206 1\n416 0\n");
}

TEST_F(StaticFiles, PrecompressedSiblings)
{
    struct Case
    {
        const char* acceptEncoding;
        const char* path;
        const char* coding;
        std::string body;
    };
    const std::string appGz = file("app.js.gz");
    // A sibling is used only when its coding is named in lower case and its weight is not zero;
    // "*" and "x-gzip" do not select one. br wins over gzip when both are accepted and present.
    // Accepting only br gives the plain app.js, since there is no app.js.br, and data.bin has no
    // siblings at all.
    const Case cases[] = {
        {"gzip", "/app.js", "gzip", appGz},
        {"deflate, gzip;q=0.5", "/app.js", "gzip", appGz},
        {"gzip;q=0", "/app.js", "", appJs()},
        {"GZIP", "/app.js", "", appJs()},
        {"*", "/app.js", "", appJs()},
        {"x-gzip", "/app.js", "", appJs()},
        {"identity", "/app.js", "", appJs()},
        {"", "/app.js", "", appJs()},
        {"gzip, br", "/both.js", "br", "BR both"},
        {"br;q=0, gzip", "/both.js", "gzip", "GZ both"},
        {"br", "/app.js", "", appJs()},
        {"gzip", "/data.bin", "", file("data.bin")},
    };
    for (const Case& c : cases) {
        HttpTestReply r = curlReply("-H 'Accept-Encoding: " + std::string(c.acceptEncoding) + "' " + quoted(c.path));
        EXPECT_EQ(r.status, 200) << c.acceptEncoding << " " << c.path;
        EXPECT_EQ(r.header("content-encoding"), c.coding) << c.acceptEncoding << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.acceptEncoding << " " << c.path;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.acceptEncoding;
        // The type comes from the requested name, not from the sibling that is sent, so app.js.gz
        // still goes out as JavaScript.
        EXPECT_EQ(r.header("content-type"), QvHttpStaticFiles::getContentType(c.path));
        EXPECT_EQ(r.header("vary"), *c.coding ? "Accept-Encoding" : "") << c.acceptEncoding;
    }
    // curl decodes what it asked for; a range is ignored once a variant is chosen.
    EXPECT_EQ(curlOut("--compressed " + quoted("/app.js")), appJs());
    HttpTestReply ranged = curlReply("-H 'Accept-Encoding: gzip' -r 0-9 " + quoted("/app.js"));
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, appGz);
    // Other methods never get a variant.
    HttpTestReply post = curlReply("-X POST -H 'Accept-Encoding: gzip' " + quoted("/app.js"));
    EXPECT_EQ(post.body, appJs());
    EXPECT_FALSE(post.has("content-encoding"));
}

TEST_F(StaticFiles, HeadEmptyAndLargeFiles)
{
    HttpTestReply get = curlReply(quoted("/big.bin"));
    HttpTestReply head = curlReply("-I " + quoted("/big.bin"));
    EXPECT_EQ(get.body, file("big.bin"));
    EXPECT_EQ(head.head, get.head);
    // The length of big.bin worked out from its definition, 3 * 65536 + 32768; a HEAD answer
    // states it without sending the body.
    EXPECT_EQ(head.header("content-length"), "229376");
    EXPECT_TRUE(head.body.empty());

    HttpTestReply empty = curlReply(quoted("/empty.txt"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-length"), "0");
    EXPECT_TRUE(empty.body.empty());
}

// Pipelined requests behind an answer that is still being written (the peer reads late): the
// file transfers that follow count only their own written bytes, so none waits forever for
// reports that belonged to the answer before.
TEST_F(StaticFiles, PipelinedTransfersComplete)
{
    // Added after the catch-all route from SetUp, yet it is expected to answer /blob, so the more
    // specific route wins whatever the order of adding.
    server.addRoute("/blob", textHandler(std::string(8 << 20, 'b')));
    // The script sends four requests in one go and sleeps before it reads. It then walks the
    // stream by Content-Length alone, keeping surplus bytes for the next answer, so one wrong
    // length or a stray byte would upset the parsing of every answer after it.
    dir->save("pipeline.py", R"PY(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
get = lambda path: b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n"
s.sendall(get(b"/blob") + get(b"/big.bin") + get(b"/big.bin") + get(b"/data.bin"))
time.sleep(0.3)
buf = bytearray()
sizes = []
while len(sizes) < 4:
    while b"\r\n\r\n" not in buf:
        buf += s.recv(1 << 20)
    end = buf.index(b"\r\n\r\n")
    length = int(bytes(buf[:end]).lower().split(b"content-length:")[1].split(b"\r\n")[0])
    del buf[:end + 4]
    while len(buf) < length:
        buf += s.recv(1 << 20)
    sizes.append(length)
    del buf[:length]
print(" ".join(map(str, sizes)))
)PY");
    EXPECT_EQ(run("/usr/bin/python3 " + dir->file("pipeline.py") + " " + std::to_string(server.port())),
        "8388608 229376 229376 1000\n");
}

TEST_F(StaticFiles, PeerLeavingMidTransferClosesTheFile)
{
    dir->save("www/large.bin", letterPattern(16 << 20));
    const std::string path = QvFileInfo::resolvedPath(dir->file("www/large.bin"));
    // The client reads nothing through a small window, so the transfer stays under way: the
    // network thread sends the file on its own as fast as the socket takes it.
    RawClient client(server.port(), 4096);
    client.send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the file to be open comes first. Without it, the wait for zero below could
    // succeed before the server had even opened the file, and the test would prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return openCount(path) == 1; }));
    client.close();
    EXPECT_TRUE(pumpUntil([&] { return openCount(path) == 0; }));
    // The connection's state went with it; the next client is served from the start.
    EXPECT_EQ(curlOut(quoted("/data.bin")), file("data.bin"));
}

TEST_F(StaticFiles, ResourceRoot)
{
    HttpTestReply index = curlReply(quoted("/res/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<p>res</p>");
    EXPECT_EQ(index.header("cache-control"), "no-cache");
    // Resources are expected to carry no validators, so a client cannot make a conditional request
    // from what it received.
    EXPECT_FALSE(index.has("etag"));
    EXPECT_FALSE(index.has("last-modified"));

    // A date far in the future would turn any dated file into a 304. The 200 shows that the
    // condition is not applied to resources.
    HttpTestReply app = curlReply("-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT' " + quoted("/res/app.js"));
    EXPECT_EQ(app.status, 200);
    EXPECT_EQ(app.body, "var res = 1;");
    EXPECT_EQ(app.header("cache-control"), "public, max-age=31536000, immutable");

    HttpTestReply only = curlReply("-H 'Accept-Encoding: gzip' " + quoted("/res/only.js"));
    EXPECT_EQ(only.status, 200);
    // The request sets the header by hand and not with --compressed, so curl leaves the body as it
    // came and the stored bytes can be compared.
    EXPECT_EQ(only.body, "GZ-BYTES");
    EXPECT_EQ(only.header("content-encoding"), "gzip");
    EXPECT_EQ(curlReply(quoted("/res/only.js")).status, 404);
    EXPECT_EQ(curlReply("--path-as-is " + quoted("/res/../../x")).status, 403);
}

TEST_F(StaticFiles, FilesAbove4GiBAreServedInRanges)
{
    const std::string path = dir->file("www/huge.bin");
    // The size is 4294971399, just above 2^32; kept in 32 bits it would shrink to 4103. The shift
    // is done on an int64_t because shifting a plain int by 32 is undefined.
    const int64_t size = (int64_t(1) << 32) + 4096 + 7;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sparse: only the two marks take room on the disk.
    const bool made = ::ftruncate(fd, off_t(size)) == 0 && ::pwrite(fd, "ACROSS", 6, off_t((int64_t(1) << 32) - 3)) == 6
        && ::pwrite(fd, "THE-END", 7, off_t(size - 7)) == 7;
    ::close(fd);
    // A file system without room or support for such a file skips the test instead of failing it.
    // The partial file is removed first, so it does not stay in the shared tree.
    if (!made) {
        ::unlink(path.c_str());
        GTEST_SKIP() << "the file system holds no sparse file of " << size << " bytes";
    }
    // HEAD checks the full length without moving 4 GiB. The checks from here on are EXPECTs, so a
    // failure still reaches the unlink at the end.
    const HttpTestReply head = curlReply("-I " + quoted("/huge.bin"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(size));

    const HttpTestReply tail = curlReply("-H 'Range: bytes=-7' " + quoted("/huge.bin"));
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("content-range"),
        "bytes " + std::to_string(size - 7) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    EXPECT_EQ(tail.body, "THE-END");

    // "ACROSS" was written at 2^32 - 3, so it covers 4294967293 to 4294967298, with three bytes on
    // each side of the 4 GiB mark. An offset cut to 32 bits would read from the wrong place.
    const HttpTestReply across = curlReply("-H 'Range: bytes=4294967293-4294967298' " + quoted("/huge.bin"));
    EXPECT_EQ(across.status, 206);
    EXPECT_EQ(across.body, "ACROSS");
    ::unlink(path.c_str());
}

} // namespace

// Uses the base fixture and a folder of its own, so its catch-all route is the only one and
// changing the link cannot disturb the StaticFiles tree.
TEST_F(HttpClientTest, ARootReachedThroughALinkIsResolvedOnceAtItsFirstRequest)
{
    QvTestTempDir folder;
    ASSERT_EQ(::mkdir(folder.file("first").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.file("second").c_str(), 0755), 0);
    folder.save("first/page.html", "first");
    folder.save("first/app.js.gz", "first gz");
    folder.save("first/app.js", "first plain");
    folder.save("second/page.html", "second");
    ASSERT_EQ(::symlink("first", folder.file("web").c_str()), 0);
    server.addRoute("/<path:path>", new QvHttpStaticFiles(folder.file("web")));
    // This request has to come before the link is changed, because it is the one that fixes which
    // folder the root means.
    HttpTestReply page = curlReply("'" + url("/page.html") + "'");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "first");
    EXPECT_EQ(curlReply("'" + url("/missing.html") + "'").status, 404);
    HttpTestReply packed = curlReply("-H 'Accept-Encoding: gzip' '" + url("/app.js") + "'");
    EXPECT_EQ(packed.body, "first gz");
    EXPECT_EQ(packed.header("content-encoding"), "gzip");

    // Files are opened beneath the folder the link named then, not looked up through it again.
    ASSERT_EQ(::unlink(folder.file("web").c_str()), 0);
    // The same name now leads to second, whose page.html holds a different text. A fresh lookup
    // through the link would answer "second", so "first" shows that the earlier folder is still in
    // use.
    ASSERT_EQ(::symlink("second", folder.file("web").c_str()), 0);
    EXPECT_EQ(curlReply("'" + url("/page.html") + "'").body, "first");
}
