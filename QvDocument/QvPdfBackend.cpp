#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvProcess.h"
#include "QvDocument/QvDocument.h"
#include "QvJson/QvJsonParse.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kBackendTimeoutMs = 120000;
// What the backend may say on its standard error before the rest is dropped.
constexpr int64_t kStandardErrorCap = 64 * 1024;

// Counts the directories this process made; every call takes its own value.
std::atomic<int> counter{0};

std::string tempBase()
{
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A fresh directory only this process can enter: mkdtemp makes it 0700 under a name no other
// call, here or in another process, can have taken.
std::string makeTempImageDir()
{
    const int n = ++counter;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/qvdoc_pdf_%d_%d_", static_cast<int>(std::time(nullptr)), n);
    std::string pattern = tempBase() + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

QvResult<QvDocResult> pdfFailure(const std::string& message, const std::string& directory)
{
    if (!directory.empty())
        QvDir(directory).removeRecursively();
    return QvResult<QvDocResult>::Error(1, message);
}

std::string backendProgram()
{
    const char* cli = std::getenv("QVDOC_PDF_CLI");
    if (cli && *cli)
        return cli;
    const std::string dir = QvPlatform::applicationDirPath();
    if (!dir.empty() && QvFileInfo::exists(dir + "/qvpdf"))
        return dir + "/qvpdf";
    return "qvpdf";
}

} // namespace

QvResult<QvDocResult> qvReadPdf(const std::string& path)
{
    if (!QvFileInfo::exists(path))
        return QvResult<QvDocResult>::Error(1, "document not found: " + path);
    const std::string program = backendProgram();
    const std::string dir = makeTempImageDir();
    if (dir.empty())
        return QvResult<QvDocResult>::Error(1, "cannot create temp dir for pdf images");
    const std::string out = dir + "/result.json";
    // A name beginning with "-" would read as an option of the backend.
    const std::string pdfArg = !path.empty() && path[0] == '-' ? "./" + path : path;
    QvProcess process;
    process.setStandardOutputNull();
    process.setStandardErrorCap(kStandardErrorCap);
    if (!process.start(program, {"--image-dir", dir, "--out", out, pdfArg}))
        return pdfFailure(
            "failed to start pdf backend '" + program + "' (set QVDOC_PDF_CLI or put qvpdf next to the exe)", dir);
    if (!process.waitForFinished(kBackendTimeoutMs)) {
        process.killProcess();
        process.waitForFinished(kBackendTimeoutMs);
        return pdfFailure("pdf backend timeout: " + path, dir);
    }
    QvByteArray bytes;
    QvFile file;
    if (file.open(out, "rb", QvFile::NoFollow)) {
        bytes = file.readAll();
        file.close();
    }
    if (bytes.isEmpty()) {
        const QvByteArray err = process.readAllStandardError();
        std::string message = "pdf backend produced no output";
        if (!err.isEmpty())
            message += ": " + std::string(err.constData(), err.size());
        return pdfFailure(message, dir);
    }
    Json::Value root;
    std::string error;
    if (!qvJsonParse(std::string(bytes.constData(), bytes.size()), root, &error))
        return pdfFailure("cannot parse pdf backend json: " + error, dir);
    QvResult<QvDocResult> result = QvDocResult::fromJson(root, dir);
    QvDir(dir).removeRecursively();
    return result;
}
