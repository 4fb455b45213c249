/*
 * Drives resumable uploads over HTTP and checks both the JSON answers and the files left on disk.
 * A session starts with init, takes chunks at given offsets into a part file, reports the ranges
 * still missing, and ends with complete, which publishes the file with an MD5 sidecar beside it.
 * The fixture shares one handler and one upload directory within a test, so requests build on each
 * other and their order matters. Further tests cover name cleaning and checksums directly, links
 * and failures on disk, offsets past 32 bits, the chunk cap, and a scripted client that resumes
 * after a cut.
 */
#include "QvHttpServer/QvHttpUploadHandler.h"

#include "QvHttpServer/QvHttpUploadDir.h"
#include "tests/QvHttpServer/HttpClientTest.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One handler serves both routes; /nokey lacks the key parameter so that its absence can be
// tested. The upload directory is not created here: apart from the test that makes it beforehand,
// it comes into being through the handler.
class ResumableUpload : public HttpClientTest
{
protected:
    void SetUp() override
    {
        // The base class is set up first, before routes are added to its server.
        HttpClientTest::SetUp();
        handler->setUploadDir(up);
        server.addRoute("/upload/<key>", handler);
        server.addRoute("/nokey", handler);
    }

    // One request: method, path with query, body from a file (or none); status and JSON text.
    HttpTestReply call(const std::string& method, const std::string& target, const std::string& body = std::string(),
        bool withBody = false)
    {
        std::string args = "-X " + method + " " + quoted(target);
        // A plain empty body sends no data option at all. withBody forces one, so that a PUT of
        // zero bytes can be told from a request without a body.
        if (withBody || !body.empty()) {
            dir.save("body.bin", body);
            args += " --data-binary @" + dir.file("body.bin") + " -H 'Content-Type: application/octet-stream'";
        }
        return curlReply(args);
    }
    std::string upFile(const std::string& name) { return dir.load("up/" + name); }
    // access() follows links, so a link counts as existing only when its target does.
    bool upExists(const std::string& name) { return ::access((up + "/" + name).c_str(), F_OK) == 0; }

    // Must be declared before up, whose initializer calls dir.file(); members are initialized in
    // the order of their declaration.
    QvTestTempDir dir;
    std::string up = dir.file("up");
    QvHttpUploadHandler* handler = new QvHttpUploadHandler;
};

TEST_F(ResumableUpload, RangesMergeAndCompletionPublishesOnce)
{
    EXPECT_EQ(call("POST", "/upload/k1?init&size=300&name=data.bin").body,
        R"({"status":"ok","key":"k1","expectedSize":300})");
    const std::string content = std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
    EXPECT_EQ(call("PUT", "/upload/k1?offset=0", content.substr(0, 100)).body,
        R"({"status":"ok","offset":0,"size":100,"received":100})");
    // Leaves a hole on purpose. Received is 100 + 50 = 150, and the missing ranges are half-open:
    // [100,200] lacks the bytes 100 to 199.
    EXPECT_EQ(call("PUT", "/upload/k1?offset=200", content.substr(200, 50)).body,
        R"({"status":"ok","offset":200,"size":50,"received":150})");
    EXPECT_EQ(call("GET", "/upload/k1").body,
        R"({"status":"ok","key":"k1","received":150,"expected":300,"missing":[[100,200],[250,300]]})");
    // The declared size is checked before coverage.
    HttpTestReply r = call("POST", "/upload/k1?complete");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"size mismatch"})");
    // Repeated bytes do not count twice; touching ranges become one.
    EXPECT_EQ(call("PATCH", "/upload/k1?offset=0", content.substr(0, 100)).body,
        R"({"status":"ok","offset":0,"size":100,"received":150})");
    // DELETE with an offset and a body is taken as a chunk like PUT and PATCH; received grows from
    // 150 to 200.
    EXPECT_EQ(call("DELETE", "/upload/k1?offset=250", content.substr(250)).body,
        R"({"status":"ok","offset":250,"size":50,"received":200})");
    // When complete and status are both given, complete wins. Status alone, further down, returns
    // the same report as GET.
    r = call("POST", "/upload/k1?complete&status");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"missing chunks","missing":[[100,200]]})");
    EXPECT_EQ(call("PUT", "/upload/k1?offset=100", content.substr(100, 100)).body,
        R"({"status":"ok","offset":100,"size":100,"received":300})");
    EXPECT_EQ(call("POST", "/upload/k1?status").body,
        R"({"status":"ok","key":"k1","received":300,"expected":300,"missing":[]})");

    // The digest comes from md5sum, so it does not depend on the code under test. The content is
    // letters only and needs no shell escaping.
    const std::string md5 = str_trimmed(run("printf %s '" + content + "' | md5sum | cut -d' ' -f1"));
    r = call("POST", "/upload/k1?complete");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","md5":")" + md5 + R"(","size":300,"path":")" + up + R"(/data.bin"})");
    EXPECT_EQ(upFile("data.bin"), content);
    // The sidecar holds the bare hex digits, with no file name and no line break.
    EXPECT_EQ(upFile("data.bin.md5"), md5);
    EXPECT_FALSE(upExists("k1.part"));
    // Completion ends the session, so asking again finds none and publishes nothing more.
    r = call("POST", "/upload/k1?complete");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"no session"})");
}

// The rows run in order against one server, and session k carries its ranges from row to row.
// Moving or removing a row changes the answers expected further down.
TEST_F(ResumableUpload, RequestsRefusedAndAccepted)
{
    struct Case
    {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* answer;
        // Null skips the check, while an empty string demands an empty part file, as after the
        // first chunk refused for its CRC.
        const char* part = nullptr; // the part file's bytes afterwards, where checked
    };
    // Numbers are read up to the first other character: size=12x is 12 and offset=10abc is 10.
    // Text with no digits gives -1 as a size but is refused as an offset, while an empty offset
    // means 0. Offset 9223372036854775800 fits in 64 bits, but ten more bytes would pass
    // 9223372036854775807, so the chunk is refused. The CRC may be in either letter case and may
    // start with 0x. Given together, init wins over complete. Bytes 0 to 8 and 10 to 11 make
    // received 11, with [9,10] missing.
    const Case cases[] = {
        {"POST", "/nokey?init", "", 400, R"({"status":"error","msg":"missing route param <key>"})"},
        {"PUT", "/upload/none?offset=0", "x", 400, R"({"status":"error","msg":"no session, call init first"})"},
        {"GET", "/upload/none", "", 404, R"({"status":"error","msg":"no session"})"},
        {"POST", "/upload/none?complete", "", 400, R"({"status":"error","msg":"no session"})"},
        {"POST", "/upload/k?init", "", 200, R"({"status":"ok","key":"k","expectedSize":-1})"},
        {"POST", "/upload/k?init&size=abc", "", 200, R"({"status":"ok","key":"k","expectedSize":-1})"},
        {"POST", "/upload/k?init&size=-5", "", 200, R"({"status":"ok","key":"k","expectedSize":-5})"},
        {"GET", "/upload/k", "", 200, R"({"status":"ok","key":"k","received":0,"expected":0,"missing":[]})"},
        {"POST", "/upload/k?init&size=12x", "", 200, R"({"status":"ok","key":"k","expectedSize":12})"},
        {"PUT", "/upload/k?offset=-1", "x", 400, R"({"status":"error","msg":"invalid offset"})"},
        {"PUT", "/upload/k?offset=abc", "x", 400, R"({"status":"error","msg":"invalid offset"})"},
        {"PUT", "/upload/k?offset=99999999999999999999", "x", 400, R"({"status":"error","msg":"invalid offset"})"},
        {"PUT", "/upload/k?offset=9223372036854775800", "0123456789", 400,
            R"({"status":"error","msg":"invalid offset"})"},
        {"PUT", "/upload/k?offset=0", "", 400, R"({"status":"error","msg":"empty body"})"},
        {"PUT", "/upload/k?crc=cbf43927", "123456789", 400, R"({"status":"error","msg":"chunk crc mismatch"})", ""},
        {"PUT", "/upload/k?crc=cbf43926", "123456789", 200, R"({"status":"ok","offset":0,"size":9,"received":9})",
            "123456789"},
        // A refused chunk over written bytes and past the end changes none of them.
        {"PUT", "/upload/k?offset=3&crc=cbf43926", "abcdefghi", 400, R"({"status":"error","msg":"chunk crc mismatch"})",
            "123456789"},
        {"PUT", "/upload/k?crc=CBF43926", "123456789", 200, R"({"status":"ok","offset":0,"size":9,"received":9})"},
        {"PUT", "/upload/k?crc=0xcbf43926&offset=", "123456789", 200,
            R"({"status":"ok","offset":0,"size":9,"received":9})"},
        {"PUT", "/upload/k?offset=10abc", "ab", 200, R"({"status":"ok","offset":10,"size":2,"received":11})"},
        {"GET", "/upload/k", "", 200, R"({"status":"ok","key":"k","received":11,"expected":12,"missing":[[9,10]]})"},
        {"POST", "/upload/k?complete", "", 400, R"({"status":"error","msg":"missing chunks","missing":[[9,10]]})"},
        // Starting over empties the part file and the ranges.
        {"POST", "/upload/k?init&size=0", "", 200, R"({"status":"ok","key":"k","expectedSize":0})"},
        {"GET", "/upload/k", "", 200, R"({"status":"ok","key":"k","received":0,"expected":0,"missing":[]})"},
        {"POST", "/upload/k?complete&init=", "", 200, R"({"status":"ok","key":"k","expectedSize":-1})"},
        {"POST", "/upload/k?complete", "", 200,
            R"({"status":"ok","md5":"d41d8cd98f00b204e9800998ecf8427e","size":0,"path":"UP/k"})"},
        // A declared size of zero completes with no chunk at all.
        {"POST", "/upload/z?init&size=0&name=empty.bin", "", 200, R"({"status":"ok","key":"z","expectedSize":0})"},
        {"POST", "/upload/z?complete", "", 200,
            R"({"status":"ok","md5":"d41d8cd98f00b204e9800998ecf8427e","size":0,"path":"UP/empty.bin"})"},
        {"POST", "/upload/m?init&md5=D41D8CD98F00B204E9800998ECF8427E", "", 200,
            R"({"status":"ok","key":"m","expectedSize":-1})"},
        {"POST", "/upload/m?complete", "", 400, R"({"status":"error","msg":"md5 mismatch"})"},
    };
    for (const Case& c : cases) {
        // PUT always sends a body, even an empty one, so that the "empty body" row reaches that
        // check.
        HttpTestReply r = call(c.method, c.target, c.body, c.body[0] != 0 || c.method == std::string("PUT"));
        std::string answer = c.answer;
        // The temporary directory is known only at run time, so UP stands for it in the table. Two
        // characters are replaced and the slash stays.
        const size_t at = answer.find("UP/");
        if (at != std::string::npos)
            answer.replace(at, 2, up);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, answer) << c.method << " " << c.target;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        if (c.part) {
            // The name is fixed because the rows that check a part file all use key k.
            EXPECT_EQ(upFile("k.part"), c.part) << c.method << " " << c.target;
        }
    }
    EXPECT_EQ(upFile("k.md5"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(upExists("empty.bin"));
    EXPECT_EQ(upFile("empty.bin"), "");
    EXPECT_FALSE(upExists("z.part"));
}

// The text after the last slash or backslash is kept, then control characters and "*:<>?| are
// dropped. Dots vanish in pairs, so "a...b" keeps one and "a....b" none, and a leading dot goes
// too. If nothing is left the name becomes "upload". The byte 0x7f and UTF-8 bytes stay.
TEST(QvHttpUploadDir, CleansNamesToOneComponent)
{
    const std::pair<const char*, const char*> cases[] = {
        {"../../etc/passwd", "passwd"},
        {"x/y:z?.txt", "yz.txt"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {".hidden", "hidden"},
        {"...", "upload"},
        {"???", "upload"},
        {"", "upload"},
        {"a...b", "a.b"},
        {"a....b", "ab"},
        {"..", "upload"},
        {"a\x01\x1f\"*<>|b", "ab"},
        {"caf\xc3\xa9 \x7f.txt", "caf\xc3\xa9 \x7f.txt"},
        {"../x/../../evil.sh", "evil.sh"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(QvHttpUploadDir::sanitizeName(in), out) << in;
    EXPECT_EQ(QvHttpUploadDir::variantName("report.pdf", 2), "report-2.pdf");
    // The number goes before the last dot only, so a double extension is split; a name without a
    // dot gets it at the end.
    EXPECT_EQ(QvHttpUploadDir::variantName("archive.tar.gz", 1), "archive.tar-1.gz");
    EXPECT_EQ(QvHttpUploadDir::variantName("README", 1), "README-1");
}

TEST(QvHttpUploadHandlerCodes, Checksums)
{
    // This is the standard check value of CRC-32 for these nine digits. A length of zero gives 0
    // whatever the pointer holds.
    EXPECT_EQ(QvHttpUploadHandler::crc32("123456789", 9), 0xcbf43926u);
    EXPECT_EQ(QvHttpUploadHandler::crc32("123456789", 0), 0u);
    EXPECT_EQ(QvHttpUploadHandler::jsonEscape(std::string("a\"b\\c\n\r\t\x08\x01\x7f\xc3\xa9", 13)),
        "a\\\"b\\\\c\\n\\r\\t\\u0008\\u0001\x7f\xc3\xa9");
    // The length is given because the first byte is zero and would end a C string. Each byte
    // yields two digits, so the leading 00 is kept.
    EXPECT_EQ(QvHttpUploadHandler::toHex(QvByteArray("\x00\xab\xff", 3)), "00abff");
}

// Completion never replaces a file, a link in the directory redirects no write, and keys that
// clean to one name keep their own part files.
TEST_F(ResumableUpload, NeverWritesOverOrThroughAnExistingName)
{
    // Made by the test itself, since the file and the links must be in place before the first
    // init.
    ASSERT_EQ(::mkdir(up.c_str(), 0755), 0);
    dir.save("up/report.pdf", "old report");
    dir.save("outside.txt", "outside");
    ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), (up + "/a.part").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), (up + "/linked.txt").c_str()), 0);

    // "a:" and "a" clean to the same part-file name, which a link already holds.
    EXPECT_EQ(call("POST", "/upload/a?init&name=report.pdf").status, 200);
    EXPECT_EQ(call("POST", "/upload/a:?init&name=linked.txt").status, 200);
    EXPECT_EQ(call("PUT", "/upload/a", "first upload").status, 200);
    EXPECT_EQ(call("PUT", "/upload/a:", "second").status, 200);
    // The link holds a.part, so key "a" moves on to a-1.part and key "a:" to a-2.part. Sharing one
    // file would mix the bytes of two uploads.
    EXPECT_TRUE(upExists("a-1.part"));
    EXPECT_TRUE(upExists("a-2.part"));

    HttpTestReply r = call("POST", "/upload/a?complete");
    EXPECT_EQ(r.status, 200) << r.body;
    // The existing report.pdf counts as taken, and so does the link linked.txt, so both uploads
    // get the next numbered name.
    EXPECT_NE(r.body.find("\"path\":\"" + up + "/report-1.pdf\""), std::string::npos) << r.body;
    r = call("POST", "/upload/a:?complete");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"path\":\"" + up + "/linked-1.txt\""), std::string::npos) << r.body;

    EXPECT_EQ(upFile("report.pdf"), "old report");
    EXPECT_EQ(upFile("report-1.pdf"), "first upload");
    EXPECT_EQ(upFile("linked-1.txt"), "second");
    // Both links point at this file, so its old content shows that neither part data nor a
    // finished upload went through them.
    EXPECT_EQ(dir.load("outside.txt"), "outside");

    // A link put in place of a running upload's part file is not followed.
    EXPECT_EQ(call("POST", "/upload/b?init").status, 200);
    // The swap comes after init, so the name chosen there no longer protects the write; the open
    // for each chunk has to refuse a link itself.
    ASSERT_EQ(::unlink((up + "/b.part").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), (up + "/b.part").c_str()), 0);
    r = call("PUT", "/upload/b", "through the link");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"open part failed"})");
    EXPECT_EQ(dir.load("outside.txt"), "outside");
}

TEST_F(ResumableUpload, FailuresLeaveTheUploadAsItWas)
{
    // A regular file in place of the parent makes it impossible to create the directory, even for
    // root.
    dir.save("file", "a file where the directory should be");
    handler->setUploadDir(dir.file("file/up"));
    HttpTestReply r = call("POST", "/upload/k?init");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"cannot create part file"})");
    // A failed init must not leave a session behind, or later chunks would be accepted with no
    // part file.
    EXPECT_EQ(call("GET", "/upload/k").status, 404);

    handler->setUploadDir(up);
    EXPECT_EQ(call("POST", "/upload/k?init&name=out.txt").status, 200);
    EXPECT_EQ(call("PUT", "/upload/k", "kept").status, 200);
    // A part file removed behind the handler's back is made anew by the next chunk.
    ASSERT_EQ(::unlink((up + "/k.part").c_str()), 0);
    EXPECT_EQ(call("PUT", "/upload/k?offset=4", "more").status, 200);
    // The new file starts with a gap of four zero bytes, because the first chunk went away with
    // the old file. That is why the chunk at offset 0 is sent again before completion.
    EXPECT_EQ(upFile("k.part"), std::string(4, '\0') + "more");
    EXPECT_EQ(call("PUT", "/upload/k?offset=0", "kept").status, 200);
    r = call("POST", "/upload/k?complete");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(upFile("out.txt"), "keptmore");

    // A final name the file system cannot take fails completion and keeps the upload.
    EXPECT_EQ(call("POST", "/upload/n?init&name=" + std::string(300, 'n')).status, 200);
    EXPECT_EQ(call("PUT", "/upload/n", "data").status, 200);
    r = call("POST", "/upload/n?complete");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"status":"error","msg":"rename failed"})");
    EXPECT_EQ(upFile("n.part"), "data");
    // The session survives along with its part file. No size was declared, so expected shows the 4
    // bytes written so far.
    EXPECT_EQ(call("GET", "/upload/n").body, R"({"status":"ok","key":"n","received":4,"expected":4,"missing":[]})");
}

// Positions past 2^31 - 1 are taken: the file layer seeks with 64-bit offsets.
TEST_F(ResumableUpload, OffsetsBeyondThirtyOneBits)
{
    // This is 2^32. Cut to 32 bits it would be 0, the chunk would land at the start of the file,
    // and the size checked below would be 9.
    const long far = 4294967296L;
    EXPECT_EQ(call("POST", "/upload/big?init&size=" + std::to_string(far + 9)).body,
        R"({"status":"ok","key":"big","expectedSize":4294967305})");
    EXPECT_EQ(call("PUT", "/upload/big?crc=cbf43926&offset=" + std::to_string(far), "123456789").body,
        R"({"status":"ok","offset":4294967296,"size":9,"received":9})");
    EXPECT_EQ(call("GET", "/upload/big").body,
        R"({"status":"ok","key":"big","received":9,"expected":4294967305,"missing":[[0,4294967296]]})");
    struct stat st;
    ASSERT_EQ(::stat((up + "/big.part").c_str(), &st), 0);
    // Only nine bytes were sent; the seek past the end makes up the rest of the size, as a hole on
    // file systems that support it.
    EXPECT_EQ(st.st_size, far + 9);
}

// A chunk is refused by the server before its body is read when it passes the handler's cap.
TEST_F(ResumableUpload, ChunksUpToTheHandlersCap)
{
    handler->setMaxChunkSize(1 << 20);
    EXPECT_EQ(call("POST", "/upload/c?init").status, 200);
    // The cap is inclusive: exactly 1048576 bytes pass, and one more gets 413.
    EXPECT_EQ(call("PUT", "/upload/c", std::string(1 << 20, 'x')).status, 200);
    EXPECT_EQ(call("PUT", "/upload/c?offset=1048576", std::string((1 << 20) + 1, 'y')).status, 413);
    // The refused chunk leaves no trace in the ranges, so the client can go on from 1048576.
    EXPECT_EQ(call("GET", "/upload/c").body,
        R"({"status":"ok","key":"c","received":1048576,"expected":1048576,"missing":[]})");
}

// A client script of curl requests: one chunk cut off mid-body, a chunk with a wrong CRC,
// then status, the missing ranges resent, and completion; the result compared by SHA-256.
TEST_F(ResumableUpload, InterruptedUploadResumesByScript)
{
    // Equal to the script's chunk of 2097152 bytes, so a full chunk just fits.
    handler->setMaxChunkSize(2 << 20);
    // The 10000000 bytes make four full chunks and a rest of 1611392. Only chunks 0 and 2 arrive
    // whole at first; the half chunk and the one with a wrong CRC must count for nothing. The loop
    // then cuts each missing range into pieces no larger than a chunk, so [6291456,10000000] is
    // sent as 2097152 and 1611392 bytes. With set -e and curl -f a refused put stops the script,
    // while the request meant to break off is excused by "|| true".
    const std::string script = R"SH(
set -e
url=$1; work=$2
head -c 10000000 /dev/urandom > "$work/src.bin"
size=$(stat -c %s "$work/src.bin")
md5=$(md5sum "$work/src.bin" | cut -d' ' -f1)
chunk=2097152
crcof() { /usr/bin/python3 -c 'import sys,zlib; print("%08x" % zlib.crc32(sys.stdin.buffer.read()))'; }
put() { # offset length [crc]
  dd if="$work/src.bin" of="$work/c.bin" bs=65536 iflag=skip_bytes,count_bytes skip=$1 count=$2 status=none
  crc=${3:-$(crcof < "$work/c.bin")}
  curl -s -f -X PUT --data-binary @"$work/c.bin" -H 'Content-Type: application/octet-stream' -H 'Expect:' \
    "$url?offset=$1&crc=$crc" > /dev/null
}
curl -s -f -X POST "$url?init&name=resumed.bin&size=$size&md5=$md5" > /dev/null
put 0 $chunk
put $((2 * chunk)) $chunk
# Cut off: the head promises a whole chunk, half of it comes, and the client gives up.
dd if="$work/src.bin" of="$work/half.bin" bs=65536 iflag=skip_bytes,count_bytes skip=$chunk count=$((chunk / 2)) status=none
curl -s --max-time 2 -X PUT --data-binary @"$work/half.bin" -H "Content-Length: $chunk" \
  -H 'Content-Type: application/octet-stream' "$url?offset=$chunk" > /dev/null || true
code=$(curl -s -o /dev/null -w '%{http_code}' -X PUT "$url?offset=$((3 * chunk))&crc=00000000" --data-binary @"$work/c.bin" \
  -H 'Content-Type: application/octet-stream')
[ "$code" = 400 ]
echo missing $(curl -s -f "$url" | jq -c .missing)
for range in $(curl -s -f "$url" | jq -r '.missing[] | "\(.[0]):\(.[1])"'); do
  from=${range%:*}; to=${range#*:}
  while [ $from -lt $to ]; do
    n=$((to - from)); [ $n -gt $chunk ] && n=$chunk
    put $from $n
    from=$((from + n))
  done
done
path=$(curl -s -f -X POST "$url?complete" | jq -r .path)
[ "$(sha256sum < "$path")" = "$(sha256sum < "$work/src.bin")" ] && echo same
[ "$(cat "$path.md5")" = "$md5" ] && echo sidecar
)SH";
    dir.save("resume.sh", script);
    const std::string out =
        run("bash " + dir.file("resume.sh") + " " + quoted("/upload/r1") + " " + dir.path(), 120000);
    // "same" and "sidecar" are printed only when their comparisons hold, so a missing word tells
    // which one failed.
    EXPECT_EQ(out, "missing [[2097152,4194304],[6291456,10000000]]\nsame\nsidecar\n");
    EXPECT_FALSE(upExists("r1.part"));
}

} // namespace
