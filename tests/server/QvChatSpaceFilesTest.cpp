// The chat file spaces over curl: the five file routes as a member, refused for others, paths
// that try to leave a space (dots, encoded dots, NUL, links, a space directory that is a link),
// the size limit, and the call that stores a message's image.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvFileInfo.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetUrlCodec.h"
#include "server/QvAgentCliServer.h"
#include "tests/server/ServerFrontEndFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A space "team" with bob (u2, "membertoken") as its member and one channel; carl (u3,
// "carltoken") is signed in but no member; ann (u1, "admintoken") is an administrator outside it.
class QvServerFrontEndSpaceFiles : public QvServerFrontEndAdmin
{
protected:
    // The base SetUp and startAdmin must come first: the space, the channel and the extra user are
    // added to the running server's store and database. Only the path of the channel's directory
    // is worked out here. Nothing creates the directory, so a test starts with a space that does
    // not exist on disk yet.
    void SetUp() override
    {
        QvServerFrontEndAdmin::SetUp();
        ASSERT_TRUE(startAdmin());
        const std::string space = store->createSpace("team", "u2");
        ASSERT_TRUE(store->addMember(space, "user", "u2"));
        channel = store->createChannel(space, "general", "", "");
        ASSERT_FALSE(channel.empty());
        // The session row holds the hash of the token, while requests send the plain "carltoken"
        // in the cookie. The user and the session go in together, because the session refers to
        // 'u3'.
        ASSERT_EQ(dir.shell("sqlite3 data/chat.db \"INSERT INTO users(id, name, role) VALUES('u3', 'carl', 'member');"
                            "INSERT INTO sessions VALUES('"
                      + qvAuthHashToken("carltoken") + "', 'u3', 1, 0)\""),
            0);
        spaceDir = dir.file("data/spaces/" + channel);
    }
    // The query goes into the URL as given, so a caller can send its own percent-encoding, or a
    // broken one. Text that should arrive unchanged has to be encoded first, as listDir does.
    HttpTestReply list(const std::string& query, const std::string& token = "membertoken")
    {
        return get("/api/space/files?" + query, kDesktop, token);
    }
    HttpTestReply listDir(const std::string& dirText, const std::string& token = "membertoken")
    {
        return list("channelId=" + channel + "&dir=" + qvNetUrlEncode(dirText), token);
    }
    // The body is taken by value, so filling in the channel does not change the caller's object,
    // which several tests reuse between calls. The test is for presence, not for content: a body
    // with an empty "channelId" keeps it, and the access test relies on that.
    HttpTestReply call(const std::string& route, Json::Value body, const std::string& token = "membertoken")
    {
        if (!body.isMember("channelId"))
            body["channelId"] = channel;
        return post("/api/space/files/" + route, toJsonLine(body), token);
    }
    // The content travels as base64 inside the JSON body, built with its explicit length so that
    // NUL bytes and an empty string both work. "first" is sent as "Zmlyc3Q=".
    HttpTestReply upload(const std::string& dirText, const std::string& name, const std::string& content,
        const std::string& token = "membertoken")
    {
        Json::Value body;
        body["dir"] = dirText;
        body["name"] = name;
        body["data"] = str_fromUtf8(QvByteArray(content.data(), int(content.size())).toBase64());
        return call("upload", body, token);
    }
    // A reply without an "error" member gives an empty string, so comparing with a message also
    // fails when the call unexpectedly succeeded.
    static std::string errorOf(const HttpTestReply& reply) { return json(reply)["error"].asString(); }
    // The names in a directory, sorted, joined with ",".
    static std::string entriesOf(const std::string& path)
    {
        // A directory iterator returns entries in no particular order. The set sorts them, which
        // lets tests compare against one fixed string.
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(path))
            found.insert(entry.path().filename().string());
        std::string out;
        for (const std::string& name : found)
            out += (out.empty() ? "" : ",") + name;
        return out;
    }
    // Unlike entriesOf, this keeps the order of the reply, so a comparison with several names
    // would also check the server's sorting.
    static std::string names(const Json::Value& entries)
    {
        std::string out;
        for (const Json::Value& entry : entries)
            out += (out.empty() ? "" : ",") + entry["name"].asString();
        return out;
    }

    // The channel's id, which is also the name of its directory below data/spaces and the segment
    // after /space/ in download paths.
    std::string channel;
    // The space's directory on disk, used to look behind the server's back. It may not exist until
    // an upload or the test itself makes it.
    std::string spaceDir;
};

// One long sequence in which later steps need the files left by earlier ones: docs/empty.bin and
// docs/img/a.txt feed the renames, and the final delete of "docs" needs the tree still to be
// there. Inserting or moving a step can change what the following ones find.
TEST_F(QvServerFrontEndSpaceFiles, AMemberUploadsListsMakesRenamesAndDeletes)
{
    // The transfer root is kept in resolved form, so the expected path is resolved too; otherwise
    // a temporary directory reached through a link would fail the comparison.
    EXPECT_EQ(server->hubServer()->fileTransfer()->rootDir(), fs::canonical(dir.file("data/spaces")).string());
    const Json::Value empty = json(listDir(""));
    EXPECT_EQ(empty["channelId"].asString(), channel);
    EXPECT_EQ(empty["dir"].asString(), "");
    EXPECT_TRUE(empty["dirs"].empty() && empty["files"].empty()) << "a space not made yet lists as empty";

    // A missing directory is made, backslashes are separators.
    HttpTestReply answer = upload("docs\\img", "a.txt", "first");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer)["path"].asString(), "docs/img/a.txt");
    EXPECT_EQ(json(answer)["size"].asInt(), 5);
    // Leading and trailing separators are dropped, so this names the same docs/img/a.txt as before
    // and overwrites it. The new text is longer than the old one, 14 bytes against 5.
    answer = upload("/docs/img/", "a.txt", "second, longer");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer)["size"].asInt(), 14);
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/docs/img/a.txt"), "second, longer") << "replaced whole";
    // Empty data is a valid upload and makes a file of zero bytes. It goes into docs, not
    // docs/img, so that the same name can be tried in the other directory further down.
    ASSERT_EQ(upload("docs", "empty.bin", "").status, 200);
    EXPECT_TRUE(fs::is_regular_file(spaceDir + "/docs/empty.bin"));
    EXPECT_EQ(fs::file_size(spaceDir + "/docs/empty.bin"), 0u);

    for (const char* root : {"", "/", "\\//\\"}) {
        const Json::Value top = json(listDir(root));
        EXPECT_EQ(top["dir"].asString(), "") << root;
        EXPECT_EQ(names(top["dirs"]), "docs") << root;
        EXPECT_EQ(top["dirs"][0]["path"].asString(), "docs");
    }
    const Json::Value docs = json(listDir("docs\\img"));
    EXPECT_EQ(docs["dir"].asString(), "docs/img");
    ASSERT_EQ(docs["files"].size(), 1u);
    EXPECT_EQ(docs["files"][0]["name"].asString(), "a.txt");
    EXPECT_EQ(docs["files"][0]["path"].asString(), "docs/img/a.txt");
    EXPECT_EQ(docs["files"][0]["size"].asInt(), 14);
    EXPECT_GT(docs["files"][0]["mtime"].asInt64(), 0);
    EXPECT_EQ(listDir("nowhere").status, 200) << "a missing directory lists as empty";

    // Neither docs/new nor docs/new/deeper exists yet: mkdir makes the missing parents as well as
    // the named directory. Asking again is an error, not a silent success, so a caller learns that
    // the name was taken.
    Json::Value mkdir;
    mkdir["dir"] = "docs/new/deeper";
    mkdir["name"] = "sub";
    answer = call("mkdir", mkdir);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer)["path"].asString(), "docs/new/deeper/sub");
    EXPECT_TRUE(fs::is_directory(spaceDir + "/docs/new/deeper/sub"));
    answer = call("mkdir", mkdir);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(errorOf(answer), "已存在: sub");
    // Upload replaces a file of the same name but not a directory, which would otherwise lose
    // whatever is in it.
    answer = upload("docs/new/deeper", "sub", "x");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(errorOf(answer), "同名目录已存在: sub");
    EXPECT_TRUE(fs::is_directory(spaceDir + "/docs/new/deeper/sub"));

    // A rename takes the path of the entry and a bare new name, so the entry stays in its
    // directory. Only names in that directory count as taken: docs/empty.bin does not block
    // docs/img/empty.bin.
    Json::Value rename;
    rename["path"] = "docs/img/a.txt";
    rename["name"] = "empty.bin";
    ASSERT_EQ(call("rename", rename).status, 200) << "another directory's name is free here";
    rename["path"] = "docs/img/empty.bin";
    rename["name"] = "b.txt";
    answer = call("rename", rename);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json(answer)["path"].asString(), "docs/img/b.txt");
    ASSERT_EQ(upload("docs/img", "c.txt", "keep").status, 200);
    // The new name is still "b.txt" from the step before, and that file exists. A plain rename at
    // system level would overwrite it silently, so the contents of both files are checked after
    // the refusal.
    rename["path"] = "docs/img/c.txt";
    answer = call("rename", rename);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(errorOf(answer), "已存在: b.txt");
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/docs/img/b.txt"), "second, longer");
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/docs/img/c.txt"), "keep");

    Json::Value remove;
    remove["path"] = "docs/img/c.txt";
    ASSERT_EQ(call("delete", remove).status, 200);
    EXPECT_FALSE(fs::exists(spaceDir + "/docs/img/c.txt"));
    // Deleting a directory takes the whole tree below it, here the renamed b.txt, empty.bin and
    // the nested new/deeper/sub.
    remove["path"] = "docs";
    ASSERT_EQ(call("delete", remove).status, 200);
    EXPECT_FALSE(fs::exists(spaceDir + "/docs"));
    answer = call("delete", remove);
    EXPECT_EQ(answer.status, 400);
    // rfind with position 0 asks whether the message starts with this prefix; the text after it is
    // left open.
    EXPECT_EQ(errorOf(answer).rfind("不存在: ", 0), 0u) << answer.body;
    EXPECT_TRUE(fs::is_directory(spaceDir)) << "the space itself stays";
}

// The listing is written straight to text: it must not differ in a byte from the JSON writer's
// form of the same entries, whatever bytes the names hold (a backslash is no separator here).
TEST_F(QvServerFrontEndSpaceFiles, ListingsAreTheJsonWritersBytesForEveryKindOfName)
{
    // The directory's own name holds quotes and a byte that is not valid UTF-8, so the escaping is
    // also tested in "dir" and in the front part of each "path".
    const std::string sub = "子 \"q\" \xff";
    // Made directly on disk, since the upload and mkdir routes would not take a backslash as part
    // of a name. The name ends in the first two bytes of a three-byte character, and creating it
    // also creates the space's directory.
    ASSERT_TRUE(fs::create_directories(spaceDir + "/" + sub + "/inner \\ \"dir\" \xe4\xb8"));
    // The names cover characters that JSON must escape, control characters, multi-byte text and
    // several forms of broken UTF-8: a stray byte, a character cut short and an encoded surrogate.
    const std::string names[] = {"quote \" name", "back\\slash", "tab\tline\nfeed\x01", "\x7f del", "中文.txt",
        "bad \xff utf8", "cut \xe4\xb8", "surrogate \xed\xa0\x80", "emoji 😀", "</script>"};
    // A file's content is its own name, so the listed sizes vary with the names: "back\slash"
    // gives a size of 10.
    for (const std::string& name : names)
        std::ofstream(spaceDir + "/" + sub + "/" + name) << name;
    std::ofstream(spaceDir + "/top \"file\"") << "top";
    // The empty text stands for the root, where a path is the bare name. Below it, a path is the
    // directory, a slash and the name.
    for (const std::string& dirText : {std::string(), sub}) {
        const std::string abs = dirText.empty() ? spaceDir : spaceDir + "/" + dirText;
        // The set orders names by their bytes taken as unsigned values, so a name starting with a
        // multi-byte character comes after the ASCII ones. The server's listing has to follow the
        // same order for the bytes to match.
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(abs))
            found.insert(entry.path().filename().string());
        // Json::Value keeps object members sorted by key, so the order of the assignments here
        // does not matter. The server's text must use that sorted order: channelId, dir, dirs,
        // files, and within a file mtime, name, path, size.
        Json::Value expected;
        expected["channelId"] = channel;
        expected["dir"] = dirText;
        // Both lists are set to arrays up front so that a list without entries is written as []
        // and not as null.
        expected["dirs"] = Json::Value(Json::arrayValue);
        expected["files"] = Json::Value(Json::arrayValue);
        for (const std::string& name : found) {
            const std::string full = abs + "/" + name;
            Json::Value item;
            item["name"] = name;
            item["path"] = dirText.empty() ? name : dirText + "/" + name;
            // Directories carry a name and a path but no size or time, so the item is appended
            // before those two are added.
            if (fs::is_directory(full)) {
                expected["dirs"].append(item);
                continue;
            }
            item["size"] = Json::Int64(fs::file_size(full));
            // The time comes from the project's own file class, so its unit is the one the listing
            // is expected to use.
            item["mtime"] = Json::Int64(QvFileInfo(full).lastModified());
            expected["files"].append(item);
        }
        const HttpTestReply answer = listDir(dirText);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
        // FastWriter ends its text with a newline, so the reply's body must end with one too.
        EXPECT_EQ(answer.body, Json::FastWriter().write(expected)) << "in " << dirText;
    }
}

TEST_F(QvServerFrontEndSpaceFiles, OnlyMembersAndAdministratorsReachAChannelSpace)
{
    ASSERT_EQ(upload("", "note.txt", "mine").status, 200);
    struct Route
    {
        // An empty route stands for the listing, which is a GET with a query; the others are POST
        // routes below /api/space/files/.
        const char* route;
        const char* refusal;
    };
    const Route routes[] = {
        {"", "无权查看该群文件(仅群成员或管理员)"},
        {"upload", "无权上传到该群文件(仅群成员或管理员)"},
        {"mkdir", "无权在该群空间新建目录"},
        {"rename", "无权修改该群文件"},
        {"delete", "无权删除该群文件"},
    };
    // None of these is an existing channel, so even the administrator is refused. "public/.."
    // begins like the public space but as a path would mean the root that holds every space. The
    // answer is the same 403 as for a real channel the user may not see, so it does not tell which
    // ids exist.
    for (const char* id : {"", "ch-unknown", "public/.."}) {
        for (const Route& r : routes) {
            for (const char* token : {"carltoken", "membertoken", "admintoken"}) {
                // One body serves the four POST routes: upload, mkdir and rename use the name,
                // rename and delete the path, and upload the data, which is the letter x.
                Json::Value body;
                body["channelId"] = std::string(id);
                body["path"] = "note.txt";
                body["name"] = "x";
                body["data"] = "eA==";
                // *r.route looks at the first character, which is the terminating NUL for the
                // listing's empty route.
                const HttpTestReply answer =
                    *r.route ? call(r.route, body, token) : list("channelId=" + qvNetUrlEncode(id), token);
                EXPECT_EQ(answer.status, 403) << r.route << " " << id << " " << token;
                EXPECT_EQ(errorOf(answer), r.refusal) << r.route;
            }
        }
    }
    // The same routes again on the real channel, as a signed-in user who is no member. call adds
    // the channel's id because the body has none.
    for (const Route& r : routes) {
        Json::Value body;
        body["path"] = "note.txt";
        body["name"] = "renamed.txt";
        body["data"] = "eA==";
        const HttpTestReply answer = *r.route ? call(r.route, body, "carltoken") : listDir("", "carltoken");
        EXPECT_EQ(answer.status, 403) << r.route;
        EXPECT_EQ(errorOf(answer), r.refusal) << r.route;
    }
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/note.txt"), "mine") << "a refused outsider changed nothing";
    EXPECT_EQ(entriesOf(spaceDir), "note.txt");

    // An administrator may use every channel's space without being a member.
    EXPECT_EQ(names(json(listDir("", "admintoken"))["files"]), "note.txt");
    // Reading alone would not show full access, so the administrator also changes something.
    Json::Value rename;
    rename["path"] = "note.txt";
    rename["name"] = "by-admin.txt";
    EXPECT_EQ(call("rename", rename, "admintoken").status, 200);

    // The public space is every signed-in user's, also before its directory exists.
    EXPECT_FALSE(fs::exists(dir.file("data/spaces/public")));
    const Json::Value pub = json(list("channelId=public&dir=", "carltoken"));
    EXPECT_EQ(pub["channelId"].asString(), "public");
    EXPECT_TRUE(pub["dirs"].empty() && pub["files"].empty());
    // The data decodes to "pub". The upload has to make both the public space's directory and
    // "default" inside it.
    Json::Value body;
    body["channelId"] = "public";
    body["dir"] = "default";
    body["name"] = "p.txt";
    body["data"] = "cHVi";
    const HttpTestReply answer = call("upload", body, "carltoken");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(dir.load("data/spaces/public/default/p.txt"), "pub");
    // An API route answers a missing session with 401, while the download paths redirect to the
    // login page.
    EXPECT_EQ(get("/api/space/files?channelId=public").status, 401) << "without a session";
}

TEST_F(QvServerFrontEndSpaceFiles, PathsThatLeaveTheSpaceAreRefusedAndChangeNothing)
{
    // The sentinel lies directly above the channel's directory, where "../sentinel.txt" would
    // lead. It is read again at the end to show that no refused call reached it.
    ASSERT_TRUE(dir.save("data/spaces/sentinel.txt", "outside the space"));
    ASSERT_EQ(upload("docs", "keep.txt", "kept").status, 200);
    // The message tells which field was refused. Upload and mkdir complain about "dir", rename and
    // delete about "path", and a bad name has its own text.
    const char* const badDir = "dir 非法(只能是群空间内的相对路径)";
    const char* const badPath = "path 非法(只能是群空间内的相对路径)";
    const char* const badName = "文件名不合法(不能带路径分隔符, 也不能是 . / ..)";

    // The query is percent-decoded once, before the checks: encoded dots are dots, a doubly
    // encoded one is the plain name "%2e%2e".
    struct ListCase
    {
        const char* rawDir;
        int status;
    };
    // Any two dots in a row are refused, even inside a harmless name such as "my..notes". %5c is a
    // backslash and counts as a separator once decoded. A NUL is refused even when nothing follows
    // it, as in "docs%00". The last row is accepted as a plain name and lists as empty because no
    // such directory exists.
    const ListCase listings[] = {{"..", 400}, {"docs/../..", 400}, {"my..notes", 400}, {"%2e%2e", 400},
        {"%2E%2E%2F%2E%2E", 400}, {"docs%2f..%5c..", 400}, {"docs%00/../..", 400}, {"docs%00", 400},
        {"%252e%252e", 200}};
    for (const ListCase& c : listings) {
        // This calls list and not listDir, which would encode the text a second time: "%2e" would
        // go out as "%252e" and the case would test something else.
        const HttpTestReply answer = list("channelId=" + channel + "&dir=" + c.rawDir);
        EXPECT_EQ(answer.status, c.status) << c.rawDir;
        if (c.status == 400)
            EXPECT_EQ(errorOf(answer), badDir) << c.rawDir;
        else
            EXPECT_EQ(json(answer)["dir"].asString(), "%2e%2e");
    }

    struct BodyCase
    {
        const char* route;
        const char* dirText; // or "path"
        const char* name;
        const char* error;
    };
    // The length is needed because a string built from the bare literal would stop at the NUL and
    // hold just "docs". It counts 4 letters, the NUL and the 6 characters of "/../..", which makes
    // 11.
    const std::string nul("docs\0/../..", 11);
    // An empty "dir" means the root of the space, but an empty "path" is refused: rename and
    // delete must not act on the space itself. "/" and " // " come to the same thing, since no
    // real segment is left once separators and blanks are gone.
    const BodyCase cases[] = {
        {"upload", "..", "x.txt", badDir},
        {"upload", "docs/../../", "x.txt", badDir},
        {"upload", "docs", "../sentinel.txt", badName},
        {"upload", "docs", "..", badName},
        {"upload", "docs", ".", badName},
        {"upload", "docs", "a/b", badName},
        {"upload", "docs", "a\\b", badName},
        {"upload", "docs", "", badName},
        {"mkdir", "../..", "x", badDir},
        {"mkdir", "docs", "..", "名字不能带路径分隔符, 也不能是 . 或 .."},
        {"rename", "../sentinel.txt", "x", badPath},
        {"rename", "docs/keep.txt", "../moved", "名字不能带路径分隔符, 也不能是 . 或 .."},
        {"rename", "", "x", badPath},
        {"rename", "/", "x", badPath},
        {"delete", "../sentinel.txt", "", badPath},
        {"delete", "..\\..\\chat.db", "", badPath},
        {"delete", "", "", badPath},
        {"delete", "/", "", badPath},
        {"delete", " // ", "", badPath},
    };
    for (const BodyCase& c : cases) {
        Json::Value body;
        // Upload and mkdir name a directory in "dir"; rename and delete name an existing entry in
        // "path".
        body[std::string(c.route) == "upload" || std::string(c.route) == "mkdir" ? "dir" : "path"] = c.dirText;
        body["name"] = c.name;
        body["data"] = "eA==";
        const HttpTestReply answer = call(c.route, body);
        EXPECT_EQ(answer.status, 400) << c.route << " " << c.dirText << " " << c.name;
        EXPECT_EQ(errorOf(answer), c.error) << c.route << " " << c.dirText << " " << c.name;
    }
    // A NUL would cut the path at the system call: "docs" is not what was asked for.
    for (const char* route : {"upload", "mkdir", "rename", "delete"}) {
        // Both fields are set so that one body fits the four routes, each of which reads the field
        // it knows.
        Json::Value body;
        body["dir"] = nul;
        body["path"] = nul;
        body["name"] = "x";
        body["data"] = "eA==";
        const HttpTestReply answer = call(route, body);
        EXPECT_EQ(answer.status, 400) << route;
        EXPECT_EQ(errorOf(answer), std::string(route) == "rename" || std::string(route) == "delete" ? badPath : badDir);
        body["dir"] = "docs";
        body["path"] = "docs/keep.txt";
        // The length of 14 covers "keep.txt", the NUL and ".evil". Cut at the NUL, the name would
        // be that of the existing file, and an upload would then replace it.
        body["name"] = std::string("keep.txt\0.evil", 14);
        // Delete takes no name, and with the valid path now in the body it would really remove
        // docs/keep.txt, which is checked below.
        if (std::string(route) != "delete") {
            const HttpTestReply named = call(route, body);
            EXPECT_EQ(named.status, 400) << route;
            EXPECT_EQ(errorOf(named), badName) << route;
        }
    }
    // An object where a string is expected makes jsoncpp throw when it is read as text. The client
    // has to see that as a bad request.
    Json::Value typed;
    typed["dir"]["nested"] = "..";
    typed["name"] = "x";
    EXPECT_EQ(call("upload", typed).status, 400) << "a member of the wrong type";
    // "[1]" is well-formed JSON but not an object, so it has no members to look up.
    for (const char* route : {"upload", "mkdir", "rename", "delete"}) {
        const HttpTestReply answer = post(std::string("/api/space/files/") + route, "[1]", "membertoken");
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(errorOf(answer), "body 必须是 JSON 对象");
    }

    EXPECT_EQ(dir.load("data/spaces/sentinel.txt"), "outside the space");
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/docs/keep.txt"), "kept");
    EXPECT_TRUE(fs::exists(dir.file("data/chat.db")));
    // The paths are gathered into one string so that a failure prints the whole tree. The searches
    // look for the names used in the refused calls: x or x.txt in the root or in docs, and
    // "moved".
    std::string entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("data/spaces")))
        entries += entry.path().lexically_relative(dir.file("data/spaces")).string() + " ";
    EXPECT_EQ(entries.find(channel + "/x"), std::string::npos) << entries;
    EXPECT_EQ(entries.find("docs/x"), std::string::npos) << entries;
    EXPECT_EQ(entries.find("moved"), std::string::npos) << entries;
}

TEST_F(QvServerFrontEndSpaceFiles, LinksAreResolvedAndNeverWrittenThrough)
{
    fs::create_directories(dir.file("outside"));
    ASSERT_TRUE(dir.save("outside/secret.txt", "secret"));
    ASSERT_TRUE(dir.save("outside/shared.txt", "shared"));
    // The first upload makes the space's directory, which has to exist before links can be placed
    // in it.
    ASSERT_EQ(upload("", "seed.txt", "s").status, 200);
    fs::create_directory_symlink(dir.file("outside"), spaceDir + "/out");
    // A relative link is resolved from the directory that holds it, so "../.." leads from
    // data/spaces/<channel> to data. "up/spaces" then names the directory of all spaces, which is
    // still outside this one.
    fs::create_directory_symlink("../..", spaceDir + "/up");
    fs::create_symlink(dir.file("outside/secret.txt"), spaceDir + "/secret-link");
    // A hard link cannot be recognised from its resolved path, since it is simply a second name
    // for the same file. What protects the other name is that an upload replaces the entry and
    // does not write into it.
    fs::create_hard_link(dir.file("outside/shared.txt"), spaceDir + "/hard.txt");
    fs::create_directories(spaceDir + "/inner");
    fs::create_directory_symlink("inner", spaceDir + "/inner-link");

    for (const char* d : {"out", "out/", "up", "up/spaces"}) {
        const HttpTestReply answer = listDir(d);
        EXPECT_EQ(answer.status, 400) << d;
        EXPECT_EQ(errorOf(answer), "dir 非法(只能是群空间内的相对路径)") << d;
        EXPECT_EQ(upload(d, "planted.txt", "x").status, 400) << d;
        Json::Value mkdir;
        mkdir["dir"] = d;
        mkdir["name"] = "planted";
        EXPECT_EQ(call("mkdir", mkdir).status, 400) << d;
    }
    // The last segment is an ordinary file; it is the directory part that leads out through a
    // link. Rename and delete therefore have to resolve the parent, not just look at the entry
    // itself.
    Json::Value entry;
    entry["path"] = "out/secret.txt";
    entry["name"] = "moved.txt";
    EXPECT_EQ(call("rename", entry).status, 400);
    EXPECT_EQ(call("delete", entry).status, 400);
    EXPECT_EQ(dir.load("outside/secret.txt"), "secret");

    // A link that stays inside the space is followed like its target.
    ASSERT_EQ(upload("inner-link", "in.txt", "in").status, 200);
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/inner/in.txt"), "in");

    // An upload under a link's or a hard link's name replaces that name, not what it points to.
    ASSERT_EQ(upload("", "secret-link", "replaced").status, 200);
    // Opening either name for writing would have changed the files outside: a symbolic link is
    // followed, and a hard link shares its content with the other name. Both outside files are
    // therefore read again.
    ASSERT_EQ(upload("", "hard.txt", "replaced too").status, 200);
    EXPECT_EQ(dir.load("outside/secret.txt"), "secret");
    EXPECT_EQ(dir.load("outside/shared.txt"), "shared");
    EXPECT_FALSE(fs::is_symlink(spaceDir + "/secret-link"));
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/hard.txt"), "replaced too");

    // Renaming or deleting a link acts on the link alone.
    entry["path"] = "out";
    // Listing "out" was refused above because it resolves outside the space, but renaming or
    // deleting it is allowed. For these two the last segment is not followed, so a member can
    // still get rid of such a link.
    entry["name"] = "out2";
    ASSERT_EQ(call("rename", entry).status, 200);
    entry["path"] = "out2";
    ASSERT_EQ(call("delete", entry).status, 200);
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(spaceDir + "/out2")));
    EXPECT_EQ(dir.load("outside/secret.txt"), "secret");
    // A recursive delete that followed the link would have emptied this directory.
    EXPECT_EQ(entriesOf(dir.file("outside")), "secret.txt,shared.txt") << "nothing was planted outside";

    // A space whose directory is itself a link out of the spaces root is refused as a whole.
    fs::remove_all(spaceDir);
    // The old directory has to be gone before a link can take its name. Every path in the space
    // now starts outside the spaces root, so even the empty "dir" is refused.
    fs::create_directory_symlink(dir.file("outside"), spaceDir);
    EXPECT_EQ(listDir("").status, 400);
    EXPECT_EQ(upload("", "planted.txt", "x").status, 400);
    entry["path"] = "secret.txt";
    EXPECT_EQ(call("delete", entry).status, 400);
    EXPECT_EQ(dir.load("outside/secret.txt"), "secret");
}

TEST_F(QvServerFrontEndSpaceFiles, UploadSizeIsCappedAndDataMustBeBase64)
{
    // The cap of 25165824, which is 24 times 1048576, counts base64 characters and not file bytes.
    // Four characters carry three bytes, so the largest file is 25165824 / 4 * 3 = 18874368 bytes.
    const std::string exact(25165824, 'A');
    const std::string body = R"({"channelId": ")" + channel + R"(", "dir": "big", "name": "big.bin", "data": ")";
    ASSERT_TRUE(dir.save("exact.json", body + exact + "\"}"));
    // A body of this size is too long for a command line, so curl reads it from a file through
    // "@". The empty "Expect:" header stops curl from announcing the large body and waiting for a
    // go-ahead before it sends it.
    HttpTestReply answer =
        post("/api/space/files/upload", "@" + dir.file("exact.json"), "membertoken", {"-H", "Expect:"});
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
    EXPECT_EQ(json(answer)["size"].asInt64(), 18874368);
    EXPECT_EQ(fs::file_size(spaceDir + "/big/big.bin"), 18874368u);

    // One character over the cap. The length is then no longer a multiple of four either, so the
    // 413 also shows that the size is judged before the base64 is.
    ASSERT_TRUE(dir.save("over.json", body + exact + "A\"}"));
    answer = post("/api/space/files/upload", "@" + dir.file("over.json"), "membertoken", {"-H", "Expect:"});
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(errorOf(answer), "文件太大(单次上限 24MB)");

    // Three ways to be invalid: characters outside the alphabet, padding after a group that is
    // already complete, and a single character, whose 6 bits do not make up a byte.
    for (const char* data : {"not base64!", "QUJD=", "A"}) {
        Json::Value upload;
        upload["dir"] = "big";
        upload["name"] = "big.bin";
        upload["data"] = data;
        answer = call("upload", upload);
        EXPECT_EQ(answer.status, 400) << data;
        EXPECT_EQ(errorOf(answer), "data 不是合法的 base64") << data;
    }
    EXPECT_EQ(fs::file_size(spaceDir + "/big/big.bin"), 18874368u) << "a refused upload keeps the file";
    // A file under a temporary name would show up here if a refused or finished upload had left
    // one.
    EXPECT_EQ(entriesOf(spaceDir + "/big"), "big.bin") << "no part file is left behind";
}

TEST_F(QvServerFrontEndSpaceFiles, WithoutAFileTransferRootEveryRouteAnswers500)
{
    // The server runs inside the test's process, so its root can be taken away while it is
    // serving. The bodies may stay incomplete, without "dir" or "data", because the missing root
    // is reported before those are looked at.
    server->hubServer()->fileTransfer()->setRootDir("");
    Json::Value body;
    body["path"] = "x";
    body["name"] = "y";
    for (const char* route : {"upload", "mkdir", "rename", "delete"}) {
        const HttpTestReply answer = call(route, body);
        EXPECT_EQ(answer.status, 500) << route;
        EXPECT_EQ(errorOf(answer), "群文件空间未启用(server 没有数据目录)") << route;
        EXPECT_EQ(call(route, body, "carltoken").status, 403) << "access is judged first";
    }
    EXPECT_EQ(listDir("").status, 500);
}

TEST_F(QvServerFrontEndSpaceFiles, MessageImagesAreStoredUnderTheSpaceImagesDirectory)
{
    int status = 0;
    std::string error;
    // The length is given because the bytes contain a NUL: 8 for the PNG signature, the NUL and 4
    // for "data" make 13. The comparison of the stored file uses the same length.
    const QvByteArray png("\x89PNG\r\n\x1a\n\0data", 13);
    // Called directly on the server, without a request or a user. The result is the path relative
    // to the space, and an empty one means failure, with the reason in status and error.
    const std::string path = server->chatSaveSpaceImage(channel, "m1-0.png", png, status, error);
    ASSERT_EQ(path, ".images/m1-0.png") << error;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(dir.load("data/spaces/" + channel + "/.images/m1-0.png"), std::string(png.constData(), 13));
    // The returned path is made to be appended to the download base as it is; the base already
    // ends with a slash.
    EXPECT_EQ(server->chatSpaceDownloadBase(channel, "") + path, "/space/" + channel + "/.images/m1-0.png");
    EXPECT_EQ(names(json(listDir(".images"))["files"]), "m1-0.png");

    EXPECT_TRUE(server->chatSaveSpaceImage(channel, "../m.png", png, status, error).empty());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(error, "文件名不合法(不能带路径分隔符, 也不能是 . / ..)");
    // The ids are not usable as a single directory name: one climbs, one is empty, one has a
    // separator and one a control character. They give 500, while a bad file name gives 400.
    for (const char* id : {"../..", "", "a/b", "ch\n1"}) {
        EXPECT_TRUE(server->chatSaveSpaceImage(id, "m.png", png, status, error).empty()) << id;
        EXPECT_EQ(status, 500) << id;
    }
    EXPECT_FALSE(fs::exists(dir.file("m.png")));
    EXPECT_FALSE(fs::exists(dir.file("data/m.png")));
}

TEST_F(QvServerFrontEndSpaceFiles, LinkBasesFollowTheConfigurationAndTheProxy)
{
    EXPECT_EQ(server->chatSpaceRemoteBase(), "default/");
    EXPECT_EQ(server->chatSpaceDownloadBase("c1", ""), "/space/c1/");
    // The base is put in front unchanged, so its trailing slash and the leading slash of the path
    // both remain.
    EXPECT_EQ(server->chatSpaceDownloadBase("c1", "https://chat.example/"), "https://chat.example//space/c1/");

    struct Case
    {
        const char* publicBase;
        bool ssl;
        bool trustProxy;
        const char* host;
        const char* proto;
        const char* base;
    };
    // A configured base wins and is returned as written. Otherwise the scheme is the first entry
    // of X-Forwarded-Proto, trimmed, provided the proxy is trusted and the entry is exactly "http"
    // or "https". "http, https" gives http even with TLS on. "HTTP" and "ftp" are not recognised,
    // so the server's own TLS setting decides. Without a Host header no base can be formed and the
    // result is empty.
    const Case cases[] = {
        {"https://chat.example/", false, false, "h:1", "", "https://chat.example/"},
        {"", true, true, "h:1", "http, https", "http://h:1"},
        {"", true, true, "h:1", " \thttp\t ", "http://h:1"},
        {"", true, true, "h:1", "HTTP", "https://h:1"},
        {"", true, false, "h:1", "http", "https://h:1"},
        {"", false, true, "h:1", "https", "https://h:1"},
        {"", false, true, "h:1", "ftp", "http://h:1"},
        {"", false, false, "h:1", "", "http://h:1"},
        {"", true, true, "", "http", ""},
    };
    for (const Case& c : cases) {
        // Each case gets its own server object with a data directory apart from that of the
        // running one. The certificate path names a file that was never made and the outcome of
        // init is not looked at, because just the link base for these settings is asked for.
        QvAgentHttpServer other;
        QvCliServerConfig settings = config;
        settings.dataDir = dir.file("other");
        settings.publicBase = c.publicBase;
        settings.sslEnabled = c.ssl;
        settings.sslCert = settings.sslKey = dir.file("missing.pem");
        settings.trustProxy = c.trustProxy;
        std::string err;
        other.init(settings, err);
        QvHttpRequest request;
        request.setRemoteAddr("127.0.0.1"); // the proxy trusted by default
        if (*c.host)
            request.setHeader("Host", c.host);
        // An empty entry in the table means the header is absent, which is not the same as sending
        // it with an empty value.
        if (*c.proto)
            request.setHeader("X-Forwarded-Proto", c.proto);
        EXPECT_EQ(other.chatPublicBase(request), c.base) << c.publicBase << " " << c.host << " " << c.proto;
    }
}

// Downloads, read raw: curl keeps the path as written, dots and encodings included.
class QvServerFrontEndSpaceDownloads : public QvServerFrontEndSpaceFiles
{
protected:
    // An empty token sends no cookie at all, which is how a visitor without a session is played.
    // extra is a copy, so the options can be appended to it; the header check passes "-I" this
    // way.
    HttpTestReply download(
        const std::string& path, const std::string& token = "membertoken", std::vector<std::string> extra = {})
    {
        extra.push_back("--path-as-is");
        if (!token.empty())
            extra.insert(extra.end(), {"-b", "qv_user=" + token});
        return curlFetch(url(path), extra);
    }
    // A download's answer has exactly the headers of a served file, with its type, its
    // disposition (none for a page) and its length; so has the answer to HEAD (curl -I), which
    // has no body.
    void expectFileHeaders(
        const std::string& path, const HttpTestReply& answer, const std::string& type, const std::string& disposition)
    {
        // The whole header map is compared, so an additional header fails the check just as a
        // missing one does. The length is taken from the body that arrived, which for a page
        // includes the inserted script.
        std::map<std::string, std::string> expected = {{"content-type", type}, {"cache-control", "no-cache"},
            {"x-content-type-options", "nosniff"}, {"content-security-policy", kSandboxPolicy},
            {"content-length", std::to_string(answer.body.size())}, {"server", "QvHttpServer"}};
        if (!disposition.empty())
            expected["content-disposition"] = disposition;
        EXPECT_EQ(answer.headers, expected) << path;
        // HEAD is always asked as the member, so the path must be one this user may read. It has
        // to announce the same length as GET although it sends no body.
        const HttpTestReply head = download(path, "membertoken", {"-I"});
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_EQ(head.headers, expected) << path;
        EXPECT_EQ(head.body, "") << path;
    }
    std::string spaceUrl(const std::string& rest) const { return "/space/" + channel + "/" + rest; }
    // A file below the spaces root, its directories made.
    void place(const std::string& path, const std::string& content)
    {
        // The parent directories are made first, since a test may place a file before the space
        // has ever been used.
        fs::create_directories(fs::path(dir.file("data/spaces/" + path)).parent_path());
        ASSERT_TRUE(dir.save("data/spaces/" + path, content)) << path;
    }
    // Each segment percent-encoded, the separators kept.
    static std::string encodedPath(const std::string& path)
    {
        std::string out;
        size_t start = 0;
        // Each turn encodes the text up to the next slash and adds the slash back unencoded. The
        // last segment has no slash after it and is handled by the return: default/we"ird.bin
        // becomes default/we%22ird.bin.
        for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
            out += qvNetUrlEncode(path.substr(start, slash - start)) + "/";
        return out + qvNetUrlEncode(path.substr(start));
    }
};

TEST_F(QvServerFrontEndSpaceDownloads, FilesAreServedSandboxedWithTheirTypeAndHtmlWithTheSizeProbe)
{
    // When the page is framed, the script posts its width and height to the parent window, but
    // only if both exceed 20 pixels. It measures at once, on load, after 300, 1200 and 2500 ms and
    // on every resize, because content that arrives late changes the size.
    const std::string probe =
        "<script>(function(){function p(){try{var d=document.documentElement,b=document.body;var "
        "w=Math.max(d?d.scrollWidth:0,b?b.scrollWidth:0);var "
        "h=Math.max(d?d.scrollHeight:0,b?b.scrollHeight:0);if(w>20&&h>20&&window.parent!==window)window.parent."
        "postMessage({qvSnap:1,w:w,h:h},'*');}catch(e){}}p();window.addEventListener('load',p);setTimeout(p,300);"
        "setTimeout(p,1200);setTimeout(p,2500);window.addEventListener('resize',p);})();</script>";
    // Pins the length of the expected script itself, so an accidental edit of the long literal is
    // reported here and not as a mismatch on every page.
    ASSERT_EQ(probe.size(), 434u);
    struct Page
    {
        const char* name;
        const char* html;
        const char* served; // "@" stands for the probe
    };
    // The script goes behind the first "<head" tag, otherwise behind the "<body" tag, otherwise at
    // the very start. The search is for the exact lower-case text: "<HEAD>" is passed over in
    // favour of the body, while "<header>" matches because it begins with "<head". A tag that is
    // never closed has no place behind it, so the script goes to the front.
    const Page pages[] = {
        {"report.html", "<html><head lang=x><title>t</title></head><body>b</body></html>",
            "<html><head lang=x>@<title>t</title></head><body>b</body></html>"},
        {"nohead.htm", "<p>x</p><body class=a>b</body>", "<p>x</p><body class=a>@b</body>"},
        {"fragment.html", "<p>only</p>", "@<p>only</p>"},
        {"capitals.html", "<HEAD></HEAD><body>b</body>", "<HEAD></HEAD><body>@b</body>"},
        {"header.html", "<header>h</header>", "<header>@h</header>"},
        {"unclosed.html", "<head", "@<head"},
    };
    for (const Page& page : pages) {
        place(channel + "/default/" + page.name, page.html);
        const std::string path = spaceUrl(std::string("default/") + page.name);
        const HttpTestReply answer = download(path);
        ASSERT_EQ(answer.status, 200) << page.name;
        std::string served = page.served;
        // None of the pages has an "@" of its own, so the first one found is the marker.
        served.replace(served.find('@'), 1, probe);
        EXPECT_EQ(answer.body, served) << page.name;
        expectFileHeaders(path, answer, "text/html; charset=utf-8", "");
    }

    struct File
    {
        const char* path; // below the space
        const char* type;
        const char* disposition;
    };
    // The suffix is matched without regard to case, as REPORT.PDF and pic.JPEG show. Types a
    // browser can display are inline; an archive or an unknown type is an attachment. The
    // suggested file name is the path below "default", so "sub/" stays in it, and a quote becomes
    // an underscore because it would end the quoted header value.
    const File files[] = {
        {"default/REPORT.PDF", "application/pdf", "inline"},
        {"default/data.json", "application/json; charset=utf-8", "inline"},
        {"default/a.png", "image/png", "inline"},
        {"default/pic.JPEG", "image/jpeg", "inline"},
        {"default/logo.svg", "image/svg+xml", "inline"},
        {"default/notes.txt", "text/plain; charset=utf-8", "inline"},
        {"default/site.css", "text/css; charset=utf-8", "inline"},
        {"default/app.js", "text/javascript; charset=utf-8", "inline"},
        {"default/sub/pack.zip", "application/zip", "attachment; filename=\"sub/pack.zip\""},
        {"default/blob", "application/octet-stream", "attachment; filename=\"blob\""},
        {"default/we\"ird.bin", "application/octet-stream", "attachment; filename=\"we_ird.bin\""},
        {".images/m1.webp", "image/webp", "inline"},
    };
    // Every file is sandboxed: an SVG or a script opened on its own runs in an opaque origin.
    for (const File& file : files) {
        // The content names its own path, so a reply that served a different file would be
        // noticed.
        place(channel + "/" + file.path, std::string("bytes of ") + file.path);
        const std::string path = spaceUrl(encodedPath(file.path));
        const HttpTestReply answer = download(path);
        ASSERT_EQ(answer.status, 200) << file.path << " " << answer.body;
        EXPECT_EQ(answer.body, std::string("bytes of ") + file.path);
        expectFileHeaders(path, answer, file.type, file.disposition);
    }
    place(channel + "/default/empty.txt", "");
    // A file without bytes is still a file: 200 with a content-length of 0, not a 404.
    const HttpTestReply empty = download(spaceUrl("default/empty.txt"));
    EXPECT_EQ(empty.status, 200);
    expectFileHeaders(spaceUrl("default/empty.txt"), empty, "text/plain; charset=utf-8", "inline");

    // The path is decoded once: an encoded blank is a blank, a doubly encoded dot stays text.
    place(channel + "/default/my file.txt", "spaced");
    EXPECT_EQ(download(spaceUrl("default/my%20file.txt")).body, "spaced");
    // After the single decoding the name is literally "%2e%2e". It contains no dots and so is not
    // refused as climbing; it is just a file that does not exist.
    const HttpTestReply twice = download(spaceUrl("default/%252e%252e"));
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(twice.body, "文件不存在: default/%2e%2e");

    place("public/default/a.png", "public png");
    EXPECT_EQ(download("/space/public/default/a.png", "carltoken").body, "public png");
    EXPECT_EQ(download(spaceUrl("default/a.png"), "admintoken").status, 200);
}

TEST_F(QvServerFrontEndSpaceDownloads, RefusalsAreClearPlainTextAndNeverLeaveTheSpace)
{
    fs::create_directories(dir.file("outside"));
    ASSERT_TRUE(dir.save("outside/secret.txt", "secret"));
    place(channel + "/default/a.png", "png");
    place(channel + "/root.txt", "in the root");
    place("public/default/a.png", "public png");
    fs::create_directories(spaceDir + "/default/sub");
    fs::create_directory_symlink(dir.file("outside"), spaceDir + "/out");
    fs::create_symlink(dir.file("outside/secret.txt"), spaceDir + "/default/secret-link.txt");
    // Opening a named pipe for reading blocks until somebody writes to it, so the server must
    // notice that this is no regular file before it opens it. A mistake here would show as a
    // request that hangs.
    ASSERT_EQ(dir.shell("mkfifo data/spaces/" + channel + "/default/pipe"), 0);

    // The page to return to is the path alone; the query "?x=1" is dropped. An unusable session is
    // treated like none.
    const HttpTestReply visitor = download(spaceUrl("default/a.png?x=1"), "");
    EXPECT_EQ(visitor.status, 302);
    EXPECT_EQ(visitor.header("location"), "/login?next=" + spaceUrl("default/a.png"));
    EXPECT_EQ(visitor.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(visitor.body, "需要登录，正在跳转…");
    EXPECT_EQ(download(spaceUrl("default/a.png"), "revokedtoken").status, 302);

    struct Case
    {
        std::string path;
        const char* token;
        int status;
        std::string text;
    };
    // A download needs a directory and a file name below the space, so root.txt is answered as
    // incomplete although it exists. A path that climbs or passes through a link out is 403, even
    // when its target exists. A directory or a pipe is 404 like a missing file. An unknown channel
    // is 403 even for an administrator.
    const Case cases[] = {
        {spaceUrl("default/a.png"), "carltoken", 403, "没有权限下载该群文件(仅群成员或管理员)"},
        {"/space/ch-unknown/default/a.png", "admintoken", 403, "没有权限下载该群文件(仅群成员或管理员)"},
        {"/space/" + channel, "membertoken", 404, "路径不完整"},
        {spaceUrl(""), "membertoken", 404, "路径不完整"},
        {spaceUrl("root.txt"), "membertoken", 404, "路径不完整"},
        {spaceUrl("default/"), "membertoken", 404, "路径不完整"},
        {spaceUrl("default/../root.txt"), "membertoken", 403, "路径越界"},
        {spaceUrl("default/../../../chat.db"), "membertoken", 403, "路径越界"},
        {spaceUrl("/etc/passwd"), "membertoken", 403, "路径越界"},
        {spaceUrl("default/%2e%2e/%2e%2e/%2E%2E/chat.db"), "membertoken", 403, "路径越界"},
        {spaceUrl("default%2f..%2f..%2fchat.db"), "membertoken", 403, "路径越界"},
        {spaceUrl("default/a.png%00.txt"), "membertoken", 403, "路径越界"},
        {spaceUrl("out/secret.txt"), "membertoken", 403, "路径越界"},
        {spaceUrl("default/secret-link.txt"), "membertoken", 403, "路径越界"},
        {spaceUrl("default/%zz"), "membertoken", 400, "路径编码不合法"},
        {spaceUrl("default/missing.txt"), "membertoken", 404, "文件不存在: default/missing.txt"},
        {spaceUrl("default/sub"), "membertoken", 404, "文件不存在: default/sub"},
        {spaceUrl("default/pipe"), "membertoken", 404, "文件不存在: default/pipe"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = download(c.path, c.token);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.text) << c.path;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.path;
    }
    EXPECT_EQ(dir.load("outside/secret.txt"), "secret");

    // Taken away last, since no file can be served afterwards. A download then answers 503, where
    // the API routes answer 500.
    server->hubServer()->fileTransfer()->setRootDir("");
    const HttpTestReply unset = download(spaceUrl("default/a.png"));
    EXPECT_EQ(unset.status, 503);
    EXPECT_EQ(unset.body, "群文件空间未配置");
    EXPECT_EQ(download("/space/public/default/a.png", "carltoken").status, 503);
    EXPECT_EQ(download(spaceUrl("default/a.png"), "carltoken").status, 403) << "access is judged first";
}

// An SVG opened on its own runs its script, so it must not run in the server's origin, where it
// would read the session of whoever opens it; as an image of the chat page it still shows, and
// so does a PNG, under the same policy.
TEST_F(QvServerFrontEndSpaceDownloads, AnSvgInTheBrowserCannotReadTheSignedInUsersSession)
{
    if (qvTestBrowserNode().empty())
        GTEST_SKIP() << "the browser test needs node, playwright-core and Debian's chromium (bash scripts/deps.sh)";
    // An SVG is XML, in which a "<" or "&" in the script would end the text and break the parsing.
    // The CDATA section lets the script in unchanged.
    place(channel + "/default/probe.svg",
        std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"80\">"
                    "<text id=\"out\" x=\"10\" y=\"40\">pending</text><script><![CDATA[")
            + kSessionProbeScript + "]]></script></svg>");
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAD0lEQVR42mNgaPgPRXAWAFPeCPvIqZfwAAAAAElFTkSuQmCC";
    ASSERT_EQ(dir.shell("echo " + png + " | base64 -d > data/spaces/" + channel + "/default/pixels.png"), 0);
    expectSandboxedInBrowser(
        spaceUrl("default/probe.svg"), {spaceUrl("default/probe.svg"), spaceUrl("default/pixels.png")});
}

namespace {

// The peak resident size of this process, in KiB, since it was last reset; -1 when unknown.
long peakResidentKiB()
{
    // The kernel writes this value as a line such as "VmHWM:   1234 kB". The offset 6 skips the
    // label; strtol passes over the blanks and stops at the unit, giving 1234.
    std::string status;
    readTextFile("/proc/self/status", status);
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Starts the peak over from the present size; false when the system does not offer it.
bool resetPeakResident()
{
    // On Linux, writing 5 to this file sets the recorded peak back to the current resident size.
    // Without it, a high peak from an earlier test in the same process could hide the growth.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The stream buffers the write, so a refusal by the kernel becomes visible only once the data
    // is flushed. Closing first makes the returned state meaningful.
    clear.close();
    return bool(clear);
}

} // namespace

// The server runs in this process: a file it held whole would show in its peak resident size.
TEST_F(QvServerFrontEndSpaceDownloads, ALargeFileIsStreamedFromDiskByteForByte)
{
    // 64 << 20 is 67108864 bytes, large enough to stand out clearly against the ordinary memory
    // use of the process.
    const int64_t size = 64 << 20;
    fs::create_directories(spaceDir + "/default");
    // The content is random, so a block that is repeated, lost or out of place shows in the
    // comparison. A shell command writes the file, which keeps its bytes out of this process's
    // memory.
    ASSERT_EQ(
        dir.shell("head -c " + std::to_string(size) + " /dev/urandom > data/spaces/" + channel + "/default/big.bin"),
        0);
    // Reset after the file exists and directly before the request, so that the growth measured
    // covers little besides the transfer.
    const bool peakKnown = resetPeakResident() && peakResidentKiB() >= 0;
    const long before = peakResidentKiB();
    // curl writes the headers and the body to files. Fetching through the usual helper would hold
    // the 64 MiB body in this same process and raise the very peak being measured.
    AsyncCommand curl("curl -s --max-time 90 --path-as-is -b qv_user=membertoken -D "
        + qvTestShellQuote(dir.file("head.txt")) + " -o " + qvTestShellQuote(dir.file("got.bin")) + " "
        + qvTestShellQuote(url(spaceUrl("default/big.bin"))));
    // The wait of 120 seconds is longer than curl's own limit of 90, so a stalled transfer ends
    // with curl's error status.
    curl.wait(120000);
    ASSERT_EQ(curl.status(), 0);
    // Read before anything else is loaded, so that the checks below do not add to the figure.
    const long grown = peakResidentKiB() - before;
    const HttpTestReply answer = qvParseReply(dir.load("head.txt"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), std::to_string(size));
    EXPECT_EQ(answer.header("content-security-policy"), kSandboxPolicy);
    EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=\"big.bin\"");
    EXPECT_EQ(dir.shell("cmp data/spaces/" + channel + "/default/big.bin got.bin"), 0) << "byte for byte";
    // Without the reset the peak may date from before the transfer and say nothing about it, so
    // the limit is checked only when the reset worked. It is a quarter of the file: 67108864 /
    // 1024 / 4 = 16384 KiB.
    if (peakKnown) {
        EXPECT_LT(grown, size / 1024 / 4) << "the server's peak resident size grew by " << grown << " KiB";
    }
}
