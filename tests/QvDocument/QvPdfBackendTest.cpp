// The document entry and the pdf reader: the tree's poppler backend on PDFs written by reportlab,
// and small shell backends that show how the reader treats what a backend does.
#include "QvCore/QvThread.h"
#include "QvDocument/QvDocument.h"
#include "tests/QvDocument/QvDocumentTestSupport.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvGuard
{
public:
    EnvGuard(const char* name, const std::string& value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old)
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard()
    {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

// A scratch TMPDIR for the reader's directories, a pdf path and a backend script in a folder.
class QvPdfBackend : public ::testing::Test
{
protected:
    QvPdfBackend() : m_tmp(m_dir / "tmp"), m_tmpGuard("TMPDIR", m_dir / "tmp")
    {
        std::filesystem::create_directory(m_tmp);
        m_dir.save("in.pdf", "%PDF-1.4 not read by the fake backends");
    }

    // A backend written in sh; "$2" is the image directory, "$4" the output file, "$5" the pdf.
    std::string backend(const std::string& body)
    {
        const std::string path = m_dir / ("backend" + std::to_string(++m_scripts) + ".sh");
        qvTestWriteFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    QvResult<QvDocResult> readWith(const std::string& program, const std::string& pdf)
    {
        EnvGuard cli("QVDOC_PDF_CLI", program);
        return qvReadPdf(pdf);
    }

    std::vector<std::string> leftDirectories() const
    {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(m_tmp))
            left.push_back(entry.path().filename().string());
        return left;
    }

    QvTestTempDir m_dir;
    std::string m_tmp;
    EnvGuard m_tmpGuard;
    int m_scripts = 0;
};

TEST_F(QvPdfBackend, ReadsReportlabPdfsThroughPoppler)
{
    ASSERT_EQ(m_dir.python(std::string(kQvTestPngPython) + R"PY(
from reportlab.pdfgen import canvas
open("red.png", "wb").write(png(16, 8))
c = canvas.Canvas("doc.pdf", pagesize=(400, 400))
c.setTitle("Known Title")
c.drawString(50, 350, "First page line one")
c.drawString(50, 330, "First page line two")
c.showPage()
c.drawString(50, 350, "Second page text")
c.drawImage("red.png", 50, 100, width=64, height=32)
c.showPage()
c.save()
)PY"),
        0);
    QvResult<QvDocResult> r = readWith(QV_QVPDF, m_dir / "doc.pdf");
    ASSERT_TRUE(r.isOk()) << r.errorMessage();
    const QvDocResult& doc = r.value();
    EXPECT_EQ(doc.format, "pdf");
    EXPECT_EQ(doc.title, "Known Title");
    ASSERT_EQ(doc.sections.size(), 2u);
    EXPECT_EQ(doc.sections[0].name, "page 1");
    ASSERT_EQ(doc.sections[0].blocks.size(), 2u);
    EXPECT_EQ(doc.sections[0].blocks[0].text, "First page line one");
    EXPECT_TRUE(doc.sections[0].blocks[0].hasBox());
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0].ext, "png");
    EXPECT_EQ(std::string(doc.images[0].data.constData(), 4), "\x89PNG");
    const std::vector<QvDocBlock>& second = doc.sections[1].blocks;
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].type, QvDocBlock::Image);
    EXPECT_EQ(second[1].imageIndex, 0);
    EXPECT_EQ(doc.markdown(),
        "# Known Title\n\n## page 1\n\nFirst page line one\n\nFirst page line two\n\n"
        "## page 2\n\nSecond page text\n\n!["
            + doc.images[0].name + "]()\n\n");
    EXPECT_TRUE(leftDirectories().empty());

    // A file that is no pdf: poppler's complaint is the error.
    QvResult<QvDocResult> bad = readWith(QV_QVPDF, m_dir / "in.pdf");
    ASSERT_TRUE(bad.isError());
    EXPECT_EQ(bad.errorMessage().rfind("pdf backend produced no output: ", 0), 0u) << bad.errorMessage();
    EXPECT_TRUE(leftDirectories().empty());
}

// A right-to-left document LibreOffice wrote as pdf (tests/fixtures/pdf/rtl.fodt is its source):
// Arabic and Hebrew words read in their own order, as pdftotext's text output gives the lines
// that are right-to-left throughout; an English line keeps its order with the Arabic word in it.
TEST_F(QvPdfBackend, RightToLeftWordsComeInReadingOrder)
{
    const std::string pdf = std::string(QV_TEST_FIXTURES) + "/pdf/rtl.pdf";
    QvResult<QvDocResult> r = readWith(QV_QVPDF, pdf);
    ASSERT_TRUE(r.isOk()) << r.errorMessage();
    ASSERT_EQ(r.value().sections.size(), 1u);
    const std::vector<QvDocBlock>& blocks = r.value().sections[0].blocks;
    ASSERT_EQ(blocks.size(), 2u);
    const std::string arabic = "مرحبا بالعالم الجميل اليوم";
    const std::string hebrew = "שלום עולם יפה מאוד";
    EXPECT_EQ(blocks[0].text, arabic + "\n" + hebrew + "\nالنص العربي مع English words في الوسط");
    EXPECT_EQ(blocks[1].text, "An English line with one word مرحبا inside");
    EXPECT_EQ(r.value().title, arabic);
    // pdftotext's own lines, without the direction marks it puts around them.
    const std::string text =
        qvTestRun("pdftotext -enc UTF-8 " + pdf + " - | LC_ALL=C sed -e 's/\xe2\x80[\xaa-\xae]//g' | head -2");
    EXPECT_EQ(text, arabic + "\n" + hebrew + "\n");
}

// The backend's arguments, its fresh private directory, and a pdf name that looks like an option.
TEST_F(QvPdfBackend, BackendGetsAPrivateDirectoryAndSafeArguments)
{
    const std::string log = m_dir / "args.txt";
    const std::string program = backend("for a in \"$@\"; do echo \"$a\"; done > '" + log + "'\nstat -c %a \"$2\" >> '"
        + log + "'\necho '{\"format\":\"f\"}' > \"$4\"");
    m_dir.save("-rf.pdf", "x");
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(m_dir.path());
    QvResult<QvDocResult> r = readWith(program, "-rf.pdf");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(r.isOk()) << r.errorMessage();
    EXPECT_EQ(r.value().format, "f");
    std::vector<std::string> args;
    std::string text = qvTestReadFile(log);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        args.push_back(text.substr(start, end - start));
    ASSERT_EQ(args.size(), 6u) << text;
    EXPECT_EQ(args[0], "--image-dir");
    EXPECT_EQ(args[1].rfind(m_tmp + "/qvdoc_pdf_", 0), 0u) << args[1];
    EXPECT_EQ(args[2], "--out");
    EXPECT_EQ(args[3], args[1] + "/result.json");
    EXPECT_EQ(args[4], "./-rf.pdf");
    EXPECT_EQ(args[5], "700");
    EXPECT_TRUE(leftDirectories().empty());
}

TEST_F(QvPdfBackend, WhatTheBackendLeavesDecidesTheResult)
{
    struct Case
    {
        const char* what;
        std::string script;
        bool ok;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"output and a failing exit code", "echo '{\"title\":\"t\"}' > \"$4\"; exit 3", true, ""},
        {"nothing at all", "exit 0", false, "pdf backend produced no output"},
        {"only an empty file", ": > \"$4\"; echo oops >&2", false, "pdf backend produced no output: oops\n"},
        {"not JSON", "echo '{\"a\":' > \"$4\"", false, "cannot parse pdf backend json: "},
        {"output as a link to another file", "echo '{\"title\":\"x\"}' > \"$2/real\"; ln -s real \"$4\"", false,
            "pdf backend produced no output"},
    };
    for (const Case& c : cases) {
        QvResult<QvDocResult> r = readWith(backend(c.script), m_dir / "in.pdf");
        EXPECT_EQ(r.isOk(), c.ok) << c.what << ": " << r.errorMessage();
        if (r.isOk()) {
            EXPECT_EQ(r.value().format, "") << c.what;
            EXPECT_EQ(r.value().title, "t") << c.what;
        } else {
            EXPECT_EQ(r.errorCode(), 1);
            EXPECT_EQ(r.errorMessage().substr(0, c.message.size()), c.message) << c.what;
            if (c.message == "pdf backend produced no output") {
                EXPECT_EQ(r.errorMessage(), c.message) << c.what;
            }
        }
        EXPECT_TRUE(leftDirectories().empty()) << c.what;
    }
    const std::string missing = m_dir / "no-such-backend";
    QvResult<QvDocResult> r = readWith(missing, m_dir / "in.pdf");
    EXPECT_EQ(r.errorMessage(),
        "failed to start pdf backend '" + missing + "' (set QVDOC_PDF_CLI or put qvpdf next to the exe)");
    EXPECT_TRUE(leftDirectories().empty());
}

// What a backend says on its standard error is kept up to 64 KiB, its last bytes, so a backend
// that talks without end cannot fill the reader's memory.
TEST_F(QvPdfBackend, StandardErrorIsKeptUpTo64KiB)
{
    const std::string prefix = "pdf backend produced no output: ";
    for (const int extra : {0, 1, 5000}) {
        SCOPED_TRACE(extra);
        const std::string script =
            "{ printf H; head -c " + std::to_string(65535 + extra) + " /dev/zero | tr '\\0' x; } >&2";
        QvResult<QvDocResult> r = readWith(backend(script), m_dir / "in.pdf");
        ASSERT_TRUE(r.isError());
        const std::string kept = r.errorMessage().substr(std::min(prefix.size(), r.errorMessage().size()));
        ASSERT_EQ(kept.size(), 65536u);
        EXPECT_EQ(kept.front(), extra == 0 ? 'H' : 'x');
        EXPECT_EQ(kept.find_first_not_of(extra == 0 ? "Hx" : "x"), std::string::npos);
    }
}

// Image paths are read only inside the call's directory; the directory goes without the reader
// following a link that the backend left in it.
TEST_F(QvPdfBackend, ImagesComeOnlyFromTheCallsDirectory)
{
    std::filesystem::create_directory(m_dir / "outside");
    m_dir.save("outside/keep.txt", "keep");
    const std::string program = backend("printf inside > \"$2/a.png\"; ln -s '" + m_dir / "outside" + "' \"$2/link\"\n"
        + "echo '{\"images\":[{\"path\":\"'$2'/a.png\"},{\"path\":\"'$2'/link/keep.txt\"},{\"path\":\""
        + m_dir / "outside/keep.txt" + "\"}]}' > \"$4\"");
    QvResult<QvDocResult> r = readWith(program, m_dir / "in.pdf");
    ASSERT_TRUE(r.isOk()) << r.errorMessage();
    ASSERT_EQ(r.value().images.size(), 3u);
    const QvByteArray& inside = r.value().images[0].data;
    EXPECT_EQ(std::string(inside.constData(), inside.size()), "inside");
    EXPECT_TRUE(r.value().images[1].data.isEmpty());
    EXPECT_TRUE(r.value().images[2].data.isEmpty());
    EXPECT_EQ(m_dir.load("outside/keep.txt"), "keep");
    EXPECT_TRUE(leftDirectories().empty());
}

TEST_F(QvPdfBackend, EmptyCliVariableFallsBackToQvpdfOnThePath)
{
    std::filesystem::create_directory(m_dir / "bin");
    qvTestWriteFile(m_dir / "bin/qvpdf", "#!/bin/sh\necho '{\"format\":\"from-path\"}' > \"$4\"\n");
    ::chmod((m_dir / "bin/qvpdf").c_str(), 0755);
    EnvGuard path("PATH", m_dir / "bin" + ":" + std::getenv("PATH"));
    QvResult<QvDocResult> r = readWith("", m_dir / "in.pdf");
    ASSERT_TRUE(r.isOk()) << r.errorMessage();
    EXPECT_EQ(r.value().format, "from-path");
}

TEST_F(QvPdfBackend, EntryPicksTheReaderByExtension)
{
    for (const auto& [path, format] :
        std::vector<std::pair<std::string, QvDocument::Format>>{{"a.PDF", QvDocument::Pdf},
            {"b.Docx", QvDocument::Docx}, {"dir/c.xlsx", QvDocument::Xlsx}, {"d.docx.bak", QvDocument::Unsupported},
            {"noext", QvDocument::Unsupported}, {"dir.pdf/file", QvDocument::Unsupported}})
        EXPECT_EQ(QvDocument::formatOfFile(path), format) << path;
    EXPECT_EQ(QvDocument::supportedFormats(), (std::vector<std::string>{"docx", "xlsx"}));

    const std::string never = backend("touch '" + m_dir / "ran" + "'");
    EnvGuard cli("QVDOC_PDF_CLI", never);
    QvResult<QvDocResult> missing = QvDocument::open(m_dir / "none.pdf");
    EXPECT_EQ(missing.errorMessage(), "document not found: " + m_dir / "none.pdf");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "ran"));
    m_dir.save("a.txt", "x");
    EXPECT_EQ(QvDocument::open(m_dir / "a.txt").errorMessage(), "unsupported document format: " + m_dir / "a.txt");
    // A named format wins over the extension.
    QvResult<QvDocResult> forced = QvDocument::open(m_dir / "a.txt", QvDocument::Pdf);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "ran"));
    EXPECT_EQ(forced.errorMessage(), "pdf backend produced no output");
}

// One read on a framework thread of its own.
class ReadThread : public QvThread
{
public:
    explicit ReadThread(std::string path) : m_path(std::move(path)) {}
    void run() override { result = qvReadPdf(m_path); }
    QvResult<QvDocResult> result;

private:
    std::string m_path;
};

// Two calls at once each get a directory of their own.
TEST_F(QvPdfBackend, ThreadsConcurrentCallsNeverShareADirectory)
{
    const std::string list = m_dir / "dirs.txt";
    const std::string program = backend("touch \"$2/mine\"; echo \"$2\" >> '" + list + "'\n"
        + "n=0; while [ $n -lt 300 ] && [ $(wc -l < '" + list + "') -lt 2 ]; do sleep 0.1; n=$((n+1)); done\n"
        + "echo '{\"title\":\"'$(ls \"$2\" | tr '\\n' ' ')'\"}' > \"$4\"");
    EnvGuard cli("QVDOC_PDF_CLI", program);
    ReadThread a(m_dir / "in.pdf"), b(m_dir / "in.pdf");
    ASSERT_TRUE(a.start() && b.start());
    ASSERT_TRUE(a.wait(60000) && b.wait(60000));
    for (const QvResult<QvDocResult>& r : {a.result, b.result}) {
        ASSERT_TRUE(r.isOk()) << r.errorMessage();
        // Each saw only its own file in its directory.
        EXPECT_EQ(r.value().title, "mine ");
    }
    const std::string dirs = m_dir.load("dirs.txt");
    const size_t split = dirs.find('\n');
    ASSERT_NE(split, std::string::npos);
    EXPECT_NE(dirs.substr(0, split), dirs.substr(split + 1, dirs.size() - split - 2));
    EXPECT_TRUE(leftDirectories().empty());
}

} // namespace
