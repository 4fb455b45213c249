/*
 * Drives form uploads at two levels: bytes fed straight into QvHttpMultipartParser, and whole HTTP
 * requests sent by curl, node or raw sockets to a CountingFormHandler at /form. The request tests
 * compare the JSON reply with what then lies in the upload directory. formBody gives the cut tests
 * of both levels the same bytes, and fileJson builds expected entries with the system's md5sum.
 * Within one test the requests share the directory and the handler's settings, so the names a
 * later request gets depend on what earlier ones stored.
 */
#include "QvHttpServer/QvHttpFormUploadHandler.h"

#include "QvHttpServer/QvHttpMultipartParser.h"
#include "tests/QvHttpServer/HttpClientTest.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

// MD5 of no bytes: an empty file still gets a digest and a sidecar.
const char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

// Content with near misses of the delimiter: dashes after line breaks, the boundary without one.
const std::string kTricky = "line1\r\n-\r\n--\r\n--A\r\nx--BND--\r\n\r\n";

// A field, a file with tricky content and an empty file; the final boundary at closeEnd.
std::string formBody(size_t* closeEnd = nullptr)
{
    // The boundary line before the third part ends in two blanks, and that part has its header
    // name in lower case and filename ahead of name, so the parser must accept padding, either
    // case and either order.
    std::string body = "--BND\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
                       "--BND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\n"
        + kTricky
        + "\r\n--BND  \r\ncontent-disposition: form-data; filename=\"empty.bin\"; name=\"g\"\r\n\r\n"
          "\r\n--BND--";
    // Taken before the epilogue is added: a prefix of this length or longer holds the complete
    // form, a shorter one lacks at least the last dash.
    if (closeEnd)
        *closeEnd = body.size();
    return body + "\r\nepilogue";
}

// What a parse met, as text.
std::string parseLog(const std::string& body, size_t cut, bool* finished, int maxParts = 1000)
{
    QvHttpMultipartParser parser("BND", {maxParts, 16 * 1024});
    std::string log;
    parser.onPartBegin = [&](const QvHttpMultipartParser::Part& part) {
        log += "<" + part.name + "|" + part.fileName + ">";
        return true;
    };
    // Pieces are appended with no mark between them, so the log stays the same however the parser
    // splits one part's content over several calls.
    parser.onPartData = [&](const char* data, size_t length) {
        log.append(data, length);
        return true;
    };
    parser.onPartEnd = [&] {
        log += "</>";
        return true;
    };
    // With cut at 0 or at the body's size one of the two feeds is empty, so a feed of zero bytes
    // must change nothing.
    parser.feed(body.data(), cut);
    parser.feed(body.data() + cut, body.size() - cut);
    *finished = parser.finish();
    // The status and error text make a failed parse differ from a good log and show in the test
    // output why it stopped.
    return log + (*finished ? "" : " " + std::to_string(parser.status()) + " " + parser.errorString());
}

TEST(QvHttpMultipartParser, SameEventsWhereverTheBodyIsCut)
{
    const std::string body = formBody();
    bool finished = false;
    const std::string whole = parseLog(body, body.size(), &finished);
    EXPECT_TRUE(finished);
    // The line break just before a delimiter belongs to the delimiter, not the content: kTricky
    // ends in two line breaks of its own and keeps both, while the third one is gone.
    EXPECT_EQ(whole, "<title|>hello</><f|a.txt>" + kTricky + "</><g|empty.bin></>");
    // Puts the seam inside boundaries, headers and near misses alike. Cut after "\r\n--B", for
    // instance, the parser must hold those bytes back until "ND" shows that they are no content.
    for (size_t cut = 0; cut <= body.size(); ++cut)
        EXPECT_EQ(parseLog(body, cut, &finished), whole) << "cut at " << cut;
}

TEST(QvHttpMultipartParser, ReadsBoundariesAndDispositions)
{
    EXPECT_EQ(QvHttpMultipartParser::boundaryOf("multipart/form-data; boundary=abc"), "abc");
    // The parameter name matches in either case, and a quoted value keeps its blank and semicolon
    // instead of ending there.
    EXPECT_EQ(QvHttpMultipartParser::boundaryOf("multipart/form-data; Boundary=\"a b;c\"; x=1"), "a b;c");
    EXPECT_EQ(QvHttpMultipartParser::boundaryOf("multipart/form-data;boundary=xyz;charset=utf-8"), "xyz");
    EXPECT_EQ(QvHttpMultipartParser::boundaryOf("multipart/form-data"), "");
    EXPECT_EQ(QvHttpMultipartParser::boundaryOf("multipart/form-data; boundary="), "");
    // A boundary may have 70 characters at most, so 71 count as no boundary and give the same
    // empty result as a missing one.
    EXPECT_EQ(QvHttpMultipartParser::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')), "");

    struct Case
    {
        const char* value;
        const char* name;
        const char* fileName;
    };
    // A backslash before a quote is dropped, but the ones in C:\dir\r.pdf stay. A semicolon inside
    // quotes does not end the value, and the name must not be taken from the tail of "filename",
    // which comes first in the second case. A missing name and an empty one both read as "".
    const Case cases[] = {
        {"form-data; name=\"a\"; filename=\"b.txt\"", "a", "b.txt"},
        {"form-data; filename=\"x\\\"y.txt\"; name=\"q\\\"\"", "q\"", "x\"y.txt"},
        {"form-data; name=\"up\"; filename=\"C:\\dir\\r.pdf\"", "up", "C:\\dir\\r.pdf"},
        {"form-data;name=plain ; FILENAME = \"s; t\"", "plain", "s; t"},
        {"form-data; name=\"\"", "", ""},
        {"form-data", "", ""},
        {"attachment; name", "", ""},
    };
    for (const Case& c : cases) {
        const QvHttpMultipartParser::Part part = QvHttpMultipartParser::dispositionOf(c.value);
        EXPECT_EQ(part.name, c.name) << c.value;
        EXPECT_EQ(part.fileName, c.fileName) << c.value;
    }
}

// Counts the uploads whose body failed.
class CountingFormHandler : public QvHttpFormUploadHandler
{
public:
    // The base version still runs after the count, so the upload ends as it would without this
    // class.
    void bodyFailed(QvHttpServerClient* client) override
    {
        ++failures;
        QvHttpFormUploadHandler::bodyFailed(client);
    }
    // Lets a test wait until the server has noticed a dropped connection before it looks at the
    // directory.
    size_t failures = 0;
};

// The peak resident memory of a process, in KiB (VmHWM of /proc/<pid>/status); -1 unknown.
int64_t peakKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // rfind with position 0 tests for a prefix. The 6 skips "VmHWM:", and atoll then passes over
    // the padding and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

// Serves a fresh upload directory at /form. Tests keep the handler pointer to change its limits
// between requests; the fixture hands it to the server and does not delete it.
class FormUpload : public HttpClientTest
{
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        // This names the directory without making it: one test creates it itself, and the others
        // count on the first stored file to bring it into being.
        handler->setUploadDir(up);
        server.addRoute("/form", handler);
    }
    // Names in the upload directory.
    std::set<std::string> stored() const
    {
        // A missing directory gives an empty set, so "nothing stored" holds whether or not the
        // directory was made. Names with a leading dot are left out, which also drops "." and
        // "..".
        std::set<std::string> names;
        if (DIR* d = ::opendir(up.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    // The answer to one raw request with this body, sent on a connection of its own.
    HttpTestReply post(const std::string& body, const std::string& type = "multipart/form-data; boundary=BND")
    {
        RawClient raw(server.port());
        // Content-Length is the size of the body as passed, so a shortened body is still a
        // complete HTTP message and just the form inside it is cut. Connection: close makes the
        // server's close mark the end of the reply.
        raw.send("POST /form HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: " + type
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(raw.waitClosed());
        return qvParseReply(raw.received);
    }
    // Hashes with the system tool, so the server's digest is checked against another
    // implementation. Reading from standard input keeps the file's name out of the output.
    std::string md5Of(const std::string& path) { return str_trimmed(run("md5sum < '" + path + "' | cut -c1-32")); }
    // Byte for byte, with a guard that reading two large files on a busy machine stays within
    // (two hashes of a GiB once took longer than a default wait).
    bool sameFiles(const std::string& a, const std::string& b)
    {
        // cmp prints nothing for equal files, and echo runs just when it succeeds, so a difference
        // or an unreadable file cannot yield "same\n".
        return run("cmp '" + a + "' '" + b + "' && echo same", 290000) == "same\n";
    }
    // The expected entry for one stored file. The content goes to a scratch file beside the upload
    // directory, where stored() does not see it, and each call overwrites it. For example
    // ("a.txt", "a-1.txt", "alpha\n") gives name a.txt, size 6 and a path ending in up/a-1.txt.
    // Names are inserted without JSON escaping, so pass names that need none.
    std::string fileJson(const std::string& name, const std::string& storedName, const std::string& content)
    {
        dir.save("probe", content);
        return "{\"name\":\"" + name + "\",\"size\":" + std::to_string(content.size()) + ",\"md5\":\""
            + md5Of(dir.file("probe")) + "\",\"path\":\"" + up + "/" + storedName + "\"}";
    }

    // Unlike post, the announced length is free of what is really sent, so a caller can stop short
    // of it. With no Connection: close, another request may follow on the same connection.
    std::string head(size_t length) const
    {
        return "POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=BND\r\n"
               "Content-Length: "
            + std::to_string(length) + "\r\n\r\n";
    }

    QvTestTempDir dir;
    // Built from dir, so it must stay declared after it.
    std::string up = dir.file("up");
    CountingFormHandler* handler = new CountingFormHandler;
};

TEST_F(FormUpload, CurlFilesAndFields)
{
    dir.save("a.txt", "alpha\n");
    dir.save("empty", "");
    // The explicit length of 6 keeps the leading zero byte, which would otherwise end the string
    // at once.
    dir.save("x.bin", std::string("\0\r\n--\xff", 6));
    dir.save("field.txt", "from a file");
    // One file.
    HttpTestReply r = curlReply("-F 'doc=@" + dir.file("a.txt") + "' " + quoted("/form"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"files\":[" + fileJson("a.txt", "a.txt", "alpha\n") + "],\"fields\":{}}");
    EXPECT_EQ(dir.load("up/a.txt"), "alpha\n");
    EXPECT_EQ(dir.load("up/a.txt.md5"), md5Of(dir.file("a.txt")));

    // Several files, a name met twice (and already stored), an empty file, a cleaned name,
    // fields that need escaping, and a field named like a file part.
    r = curlReply("-F 'doc=@" + dir.file("a.txt") + "' -F 'doc=@" + dir.file("a.txt") + "' -F 'e=@" + dir.file("empty")
        + "' -F 'b=@" + dir.file("x.bin") + ";filename=../x/../../evil.sh' -F 'd=@" + dir.file("x.bin")
        + ";filename=...' -F 'doc=quote\" back\\ tab\there' -F 'text=<" + dir.file("field.txt") + "' "
        + quoted("/form"));
    EXPECT_EQ(r.status, 200);
    const std::string binary("\0\r\n--\xff", 6);
    // The first request left a.txt behind, so the two new copies become a-1.txt and a-2.txt while
    // the reply still names them a.txt. The path in ../x/../../evil.sh is reduced to its last
    // component, and "..." leaves nothing usable and becomes "upload". The doc field stands in
    // fields although file parts carry the same name.
    EXPECT_EQ(r.body,
        "{\"status\":\"ok\",\"files\":[" + fileJson("a.txt", "a-1.txt", "alpha\n") + ","
            + fileJson("a.txt", "a-2.txt", "alpha\n") + "," + fileJson("empty", "empty", "") + ","
            + fileJson("evil.sh", "evil.sh", binary) + "," + fileJson("upload", "upload", binary)
            + "],\"fields\":{\"doc\":\"quote\\\" back\\\\ tab\\there\",\"text\":\"from a file\"}}");
    EXPECT_EQ(dir.load("up/empty"), "");
    EXPECT_EQ(dir.load("up/empty.md5"), kEmptyMd5);
    EXPECT_EQ(dir.load("up/evil.sh"), binary);
    EXPECT_EQ(stored(),
        (std::set<std::string>{"a.txt", "a.txt.md5", "a-1.txt", "a-1.txt.md5", "a-2.txt", "a-2.txt.md5", "empty",
            "empty.md5", "evil.sh", "evil.sh.md5", "upload", "upload.md5"}));

    // field.txt has not been uploaded as a file before, so a sidecar of that name could come from
    // this request alone.
    handler->setWriteMd5Sidecar(false);
    EXPECT_EQ(curlReply("-F 'doc=@" + dir.file("field.txt") + "' " + quoted("/form")).status, 200);
    EXPECT_TRUE(stored().count("field.txt"));
    EXPECT_FALSE(stored().count("field.txt.md5"));
}

TEST_F(FormUpload, LargeFileLandsWhole)
{
    // 256 MiB (64 under the thread checker): a whole GiB takes over a minute under the sanitizers.
#if defined(__SANITIZE_THREAD__)
    const int64_t size = 64ll << 20;
#else
    const int64_t size = 256ll << 20;
#endif
    // The cap counts the whole body, so 4096 bytes are added for the boundaries and part headers
    // around the file.
    handler->setMaxBodySize(size + 4096);
    // Random content makes a lost, repeated or swapped piece show up in the comparison, which a
    // file of zeros would hide.
    ASSERT_EQ(dir.shell("head -c " + std::to_string(size) + " /dev/urandom > big.bin"), 0);
    const std::string out = run(curl("--max-time 120 -F 'f=@" + dir.file("big.bin") + "' " + quoted("/form")), 120000);
    EXPECT_NE(out.find("\"size\":" + std::to_string(size)), std::string::npos) << out;
    EXPECT_TRUE(sameFiles(up + "/big.bin", dir.file("big.bin")));
    // sameFiles has checked the content; here the digest in the reply and the one in the sidecar
    // must agree.
    EXPECT_NE(out.find("\"md5\":\"" + dir.load("up/big.bin.md5") + "\""), std::string::npos) << out;
}

// The body streams to its file: the server process's peak memory grows by far less than the
// upload. In a process of its own, whose peak no other test has raised.
TEST_F(FormUpload, LargeUploadStreamsInBoundedMemory)
{
    // 1 GiB; 64 MiB under the thread checker, which slows the server down many times.
#if defined(__SANITIZE_THREAD__)
    const int64_t size = 64ll << 20;
#else
    const int64_t size = 1ll << 30;
#endif
    ASSERT_EQ(dir.shell("head -c " + std::to_string(size) + " /dev/urandom > big.bin"), 0);
    // The address checker's quarantine would keep every freed piece resident.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set for the address checker are kept in front, with a colon as separator.
    // The helper gets the upload directory and a size that leaves 4096 bytes for the form's
    // framing.
    ChildPeer peer({"env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=1",
        std::string(QV_TEST_BINARY_DIR) + "/helpers/QvFormUploadServer", up, std::to_string(size + 4096)});
    // Waits for a complete line, so that the port number is not read while half of it is still to
    // come.
    ASSERT_TRUE(peer.waitForOutput("\n", 30000)) << peer.output();
    // The 5 skips "PORT " and puts atoi on the first digit.
    const int port = std::atoi(peer.output().c_str() + peer.output().find("PORT ") + 5);
    ASSERT_GT(port, 0) << peer.output();
    // Read once the server is up, so its start-up memory is in both figures. The peak cannot fall,
    // so the difference is what the upload added.
    const int64_t before = peakKiB(peer.pid());
    const std::string out = run(
        "curl -s --max-time 280 -F 'f=@" + dir.file("big.bin") + "' http://127.0.0.1:" + std::to_string(port) + "/form",
        290000);
    const int64_t after = peakKiB(peer.pid());
    EXPECT_NE(out.find("\"size\":" + std::to_string(size)), std::string::npos) << out;
    EXPECT_TRUE(sameFiles(up + "/big.bin", dir.file("big.bin")));
    // peakKiB gives -1 when it finds no figure, and a difference taken from that would mean
    // nothing.
    ASSERT_GT(before, 0);
    // The figures are in KiB, so 64 << 10 is 64 MiB, a sixteenth of a 1 GiB upload.
    EXPECT_LT(after - before, 64 << 10) << "peak KiB before " << before << ", after " << after;
}

TEST_F(FormUpload, BrowserShapedPostFromNode)
{
    const std::string script = R"JS(
const form = new FormData();
form.append('title', 'caf\u00e9 "quoted"\nline');
form.append('file', new Blob([new Uint8Array([0, 1, 2, 255, 13, 10, 45, 45])]), 'pic "1".png');
form.append('empty', new Blob([]), 'empty.dat');
fetch(process.argv[2], { method: 'POST', body: form })
  .then(async (r) => console.log(r.status + ' ' + (await r.text())))
  .catch((e) => console.log('error ' + e));
)JS";
    dir.save("form.js", script);
    const std::string out = run("node " + dir.file("form.js") + " " + quoted("/form"));
    // The browser encoding turns quotes in names into %22 and line breaks in values into CRLF.
    EXPECT_EQ(out,
        "200 {\"status\":\"ok\",\"files\":["
            + fileJson("pic %221%22.png", "pic %221%22.png", std::string("\0\1\2\xff\r\n--", 8)) + ","
            + fileJson("empty.dat", "empty.dat", "")
            + "],\"fields\":{\"title\":\"caf\xc3\xa9 \\\"quoted\\\"\\r\\nline\"}}\n");
}

TEST_F(FormUpload, RequestsRefused)
{
    struct Case
    {
        const char* method;
        const char* type;
        const char* body;
        int status;
        const char* msg;
    };
    // The method is judged before the body: the GET has an empty one and still gets 405. The case
    // without a boundary does send a body, so that "empty body" cannot be the answer. In the last
    // case an x follows the boundary, where blanks, a line break or two dashes could stand.
    const Case cases[] = {
        {"GET", "multipart/form-data; boundary=BND", "", 405, "method not allowed, use POST"},
        {"PUT", "multipart/form-data; boundary=BND", "x", 405, "method not allowed, use POST"},
        {"POST", "application/x-www-form-urlencoded", "a=1", 400, "expect Content-Type: multipart/form-data"},
        {"POST", "Multipart/Form-Data; boundary=BND", "x", 400, "expect Content-Type: multipart/form-data"},
        {"POST", "multipart/form-data; boundary=BND", "", 400, "empty body"},
        {"POST", "multipart/form-data", "--BND--", 400, "missing boundary in Content-Type"},
        {"POST", "multipart/form-data; boundary=BND", "--BND\r\nX: y\r\n\r\nz\r\n--BNDx\r\n", 400,
            "malformed boundary line"},
    };
    for (const Case& c : cases) {
        RawClient raw(server.port());
        raw.send(std::string(c.method) + " /form HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: " + c.type
            + "\r\nContent-Length: " + std::to_string(strlen(c.body)) + "\r\n\r\n" + c.body);
        ASSERT_TRUE(raw.waitClosed());
        HttpTestReply r = qvParseReply(raw.received);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.type;
        EXPECT_EQ(r.body, std::string("{\"status\":\"error\",\"msg\":\"") + c.msg + "\"}") << c.method << " " << c.type;
    }
    // A chunked body of no bytes is empty too.
    RawClient chunked(server.port());
    chunked.send("POST /form HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: multipart/form-data; "
                 "boundary=BND\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked.waitClosed());
    EXPECT_EQ(qvParseReply(chunked.received).body, R"({"status":"error","msg":"empty body"})");
    // No part to be found is not an error.
    EXPECT_EQ(post("no boundary in here").body, R"({"status":"ok","files":[],"fields":{}})");
    EXPECT_EQ(post("--BND--\r\n").body, R"({"status":"ok","files":[],"fields":{}})");
    // Without a Content-Disposition the part has neither name nor file name, so its content is
    // dropped and the request still succeeds.
    EXPECT_EQ(post("--BND\r\nContent-Type: text/plain\r\n\r\nnameless\r\n--BND--").body,
        R"({"status":"ok","files":[],"fields":{}})");
    EXPECT_TRUE(stored().empty());
}

// A body cut anywhere before its final boundary stores nothing; cut after it, everything.
TEST_F(FormUpload, BodiesCutAtEveryPosition)
{
    size_t closeEnd = 0;
    const std::string body = formBody(&closeEnd);
    const std::string whole = post(body).body;
    EXPECT_EQ(whole,
        "{\"status\":\"ok\",\"files\":[" + fileJson("a.txt", "a.txt", kTricky) + ","
            + fileJson("empty.bin", "empty.bin", "") + "],\"fields\":{\"title\":\"hello\"}}");
    // Frees the names again, or a later upload would be stored as a-1.txt. Without -f, rm also
    // fails if the first post made no directory.
    ASSERT_EQ(::system(("rm -r '" + up + "'").c_str()), 0);
    const size_t firstDelimiter = 5; // "--BND"
    // Starts at 1, since a body of no bytes has an answer of its own. Up to 4 bytes no boundary
    // has been seen and the body passes as text without parts; from "--BND" on, the form is open
    // and its end is missing.
    for (size_t n = 1; n < closeEnd; ++n) {
        HttpTestReply r = post(body.substr(0, n));
        if (n < firstDelimiter) {
            EXPECT_EQ(r.body, R"({"status":"ok","files":[],"fields":{}})") << n;
        } else {
            EXPECT_EQ(r.status, 400) << n;
            EXPECT_EQ(r.body, R"({"status":"error","msg":"missing final boundary"})") << n;
        }
        ASSERT_TRUE(stored().empty()) << "cut at " << n;
    }
    // The epilogue has 10 bytes, so steps of 3 try 0, 3, 6 and 9 of them. The directory is removed
    // in each round so that the stored names, and with them the reply, match the first one.
    for (size_t n = closeEnd; n <= body.size(); n += 3) {
        ASSERT_EQ(::system(("rm -rf '" + up + "'").c_str()), 0);
        EXPECT_EQ(post(body.substr(0, n)).body, whole) << n;
    }
}

// The peer leaves in the middle of the body, wherever: the upload fails and leaves nothing.
TEST_F(FormUpload, PeerLeavingMidBodyLeavesNothing)
{
    size_t closeEnd = 0;
    const std::string body = formBody(&closeEnd);
    {
        // Cut inside the file's content: the file was there, and goes with the connection.
        RawClient raw(server.port());
        // Announces the whole body but stops after "line1", five bytes into the file's content.
        raw.send(head(body.size()) + body.substr(0, body.find(kTricky) + 5));
        // The file has its final name while it is still being received. Waiting for it here makes
        // sure there is something to remove when raw closes at the end of the block.
        ASSERT_TRUE(pumpUntil([&] { return stored().count("a.txt") != 0; }));
    }
    ASSERT_TRUE(pumpUntil([&] { return handler->failures == 1; }));
    EXPECT_TRUE(stored().empty());
    for (size_t n = 1; n < closeEnd; ++n) {
        {
            RawClient raw(server.port());
            raw.send(head(body.size()) + body.substr(0, n));
        }
        // One failure from the block above plus one for each round so far: after n = 1 the count
        // is 2. A connection counted twice or not at all would break the equality.
        ASSERT_TRUE(pumpUntil([&] { return handler->failures == 1 + n; })) << n;
        ASSERT_TRUE(stored().empty()) << "cut at " << n;
    }
}

// A refusal in the middle of a streamed body is answered at once, and the connection closes
// without the rest being read; a request pipelined after a streamed upload is answered after it.
TEST_F(FormUpload, RefusedMidBodyAndPipelinedAfter)
{
    handler->setMaxParts(2);
    std::string parts;
    for (int i = 0; i < 3; ++i)
        parts +=
            "--BND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    RawClient raw(server.port());
    // Announces 100 MiB but sends three short parts, so the server can answer and close just by
    // refusing at the third part, not by reaching the end of the body.
    raw.send(head(100 << 20) + parts);
    ASSERT_TRUE(raw.waitClosed());
    EXPECT_EQ(qvParseReply(raw.received).body, R"({"status":"error","msg":"too many parts"})");
    // Two parts were within the limit before the third broke it, and their files must go too.
    EXPECT_TRUE(stored().empty());

    handler->setMaxParts(1000);
    server.addRoute("/after", textHandler("after"));
    const std::string body = formBody();
    RawClient pipelined(server.port());
    // Both requests leave in one piece. The epilogue counts towards the first Content-Length, so
    // GET starts right after it, and the close is asked for in the second request so that the
    // first reply leaves the connection open.
    pipelined.send(head(body.size()) + body + "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(pipelined.waitClosed());
    // Searching from 1 passes over the status line of the first reply and finds the second.
    const size_t second = pipelined.received.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << pipelined.received;
    HttpTestReply first = qvParseReply(pipelined.received.substr(0, second));
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("\"title\":\"hello\""), std::string::npos) << first.body;
    EXPECT_EQ(qvParseReply(pipelined.received.substr(second)).body, "after");
    // None of the bytes after the file's part, the next request included, ended up in the file.
    EXPECT_EQ(dir.load("up/a.txt"), kTricky);
}

TEST_F(FormUpload, HostileBodiesAreCappedAndLeaveNothing)
{
    // Put ahead of the faulty part in the cases below, so that a complete file has to be taken
    // back when the request fails.
    const std::string good = "--BND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"good.txt\"\r\n\r\nok\r\n";
    std::string parts;
    for (int i = 0; i < 10000; ++i)
        parts +=
            "--BND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    HttpTestReply r = post(parts + "--BND--\r\n");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"too many parts"})");
    EXPECT_TRUE(stored().empty());

    // The name alone is 1 MiB, so the part's header outgrows its limit before its end is found.
    r = post(good + "--BND\r\nContent-Disposition: form-data; name=\"" + std::string(1 << 20, 'h')
        + "\"\r\n\r\nv\r\n--BND--");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"part header too large"})");
    EXPECT_TRUE(stored().empty());

    // Here two files are at stake: the finished good.txt and cut.bin, whose content runs to the
    // end of the body without a boundary.
    r = post(good + "--BND\r\nContent-Disposition: form-data; name=\"g\"; filename=\"cut.bin\"\r\n\r\n"
        + std::string(300000, 'c'));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"missing final boundary"})");
    EXPECT_TRUE(stored().empty());

    // Past the body cap the server answers before reading the body.
    handler->setMaxBodySize(1000);
    r = post(good + std::string(1000, 'z') + "\r\n--BND--");
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(stored().empty());

    // Within raised caps the same many parts land.
    handler->setMaxBodySize(1 << 20);
    handler->setMaxParts(10000);
    handler->setWriteMd5Sidecar(false);
    // A part takes at most 72 bytes, some 720,000 in all, which fits under the cap of 1 << 20 =
    // 1,048,576. Exactly 10000 parts at a limit of 10000 shows that the limit itself is allowed,
    // and without sidecars the names equal the parts in number.
    r = post(parts + "--BND--\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(stored().size(), 10000u);
}

// Stored files never replace a file, a sidecar or what a link names.
TEST_F(FormUpload, NeverWritesOverOrThroughAnExistingName)
{
    // Made by hand, because the names below must be in place before the first upload.
    ASSERT_EQ(::mkdir(up.c_str(), 0755), 0);
    dir.save("outside", "outside");
    // r.txt itself is free and just its sidecar name is taken; l.txt is a link at the file's own
    // name, m.txt.md5 a link at the sidecar's. A file and its sidecar share one stem, so a clash
    // on either moves both to the next number.
    dir.save("up/r.txt.md5", "an old sidecar");
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (up + "/l.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (up + "/m.txt.md5").c_str()), 0);
    std::string body;
    for (const char* name : {"r.txt", "l.txt", "m.txt"})
        body += std::string("--BND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"") + name
            + "\"\r\n\r\nnew\r\n";
    HttpTestReply r = post(body + "--BND--");
    EXPECT_EQ(r.body,
        "{\"status\":\"ok\",\"files\":[" + fileJson("r.txt", "r-1.txt", "new") + ","
            + fileJson("l.txt", "l-1.txt", "new") + "," + fileJson("m.txt", "m-1.txt", "new") + "],\"fields\":{}}");
    EXPECT_EQ(dir.load("outside"), "outside");
    EXPECT_EQ(dir.load("up/r.txt.md5"), "an old sidecar");
    EXPECT_FALSE(stored().count("r.txt"));

    // An upload directory that cannot be made.
    handler->setUploadDir(dir.file("outside/up"));
    r = post(body + "--BND--");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"cannot write file"})");
    // Fields alone need no directory.
    EXPECT_EQ(post("--BND\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--BND--").body,
        R"({"status":"ok","files":[],"fields":{"a":"1"}})");
}

} // namespace
