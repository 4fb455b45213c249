// Reads one document the way a user of the library would and writes its text on the standard
// output, so that bench/document-compare.sh can time it beside xlsx2csv and pandoc -t plain.
// Usage: QvDocumentBench FILE
#include "QvDocument/QvDocument.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: QvDocumentBench FILE\n");
        return 2;
    }
    QvResult<QvDocResult> doc = QvDocument::open(argv[1]);
    if (!doc) {
        std::fprintf(stderr, "%s\n", doc.errorMessage().c_str());
        return 1;
    }
    const std::string text = doc.value().text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
