// XML parse speed of QvDomDocument::setContent beside `xmllint --noout` on the same text.

#include "QvCore/QvDom.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& sample()
{
    static const std::string text = [] {
        std::string s = "<?xml version=\"1.0\"?>\n<w:document xmlns:w=\"urn:bench\">\n";
        for (int i = 0; s.size() < 8u * 1024 * 1024; ++i)
            s += "  <w:p w:id=\"" + std::to_string(i) + "\" w:style='body'><w:r><w:t>Paragraph &amp; run number "
                + std::to_string(i) + " with some text</w:t></w:r><!-- note --><w:br/></w:p>\n";
        return s + "</w:document>\n";
    }();
    return text;
}

void BM_QvXmlParse(benchmark::State& state)
{
    for (auto _ : state) {
        QvDomDocument doc;
        if (!doc.setContent(sample()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(sample().size()));
}
BENCHMARK(BM_QvXmlParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QvXmlWrite(benchmark::State& state)
{
    QvDomDocument doc;
    doc.setContent(sample());
    for (auto _ : state)
        benchmark::DoNotOptimize(doc.toString(0));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(sample().size()));
}
BENCHMARK(BM_QvXmlWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Process start included: a lower bound on what the outside parser costs for this text.
void BM_XmllintNoout(benchmark::State& state)
{
    const std::string path = "/tmp/qv_bench_parse.xml";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(sample().data(), 1, sample().size(), f);
    std::fclose(f);
    for (auto _ : state)
        if (std::system(("xmllint --noout " + path).c_str()) != 0)
            state.SkipWithError("xmllint failed");
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(sample().size()));
}
BENCHMARK(BM_XmllintNoout)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
