// Reads one document the way a user of the library would and writes its text on the standard
// output, so that bench/document-compare.sh can time it beside xlsx2csv and pandoc -t plain.
// With --records the text is rendered from the records QvDocument::open gives.
// Usage: QvDocumentBench [--records] FILE
#include "QvDocument/QvDocument.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

QvResult<std::string> textOfRecords(const char* path)
{
    const QvResult<QvDocResult> doc = QvDocument::open(path);
    if (!doc)
        return QvResult<std::string>::Error(doc.errorCode(), doc.errorMessage());
    return QvResult<std::string>::Ok(doc.value().text());
}

} // namespace

int main(int argc, char** argv)
{
    const bool records = argc == 3 && std::strcmp(argv[1], "--records") == 0;
    if (argc != 2 && !records) {
        std::fprintf(stderr, "usage: QvDocumentBench [--records] FILE\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    const QvResult<std::string> text = records ? textOfRecords(path) : QvDocument::readText(path);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.errorMessage().c_str());
        return 1;
    }
    std::fwrite(text.value().data(), 1, text.value().size(), stdout);
    return 0;
}
