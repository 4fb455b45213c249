// XML parse speed of QvDomDocument::setContent beside `xmllint --noout` on the same text; the
// stream reader's time against the input size when its tokens arrive in many pieces, and the
// time of a deep chain of appended elements against its depth.

#include "QvCore/QvDom.h"
#include "QvCore/QvXmlStreamReader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

// Feeds the text in pieces of `piece` bytes and reads every token; false on an error.
bool streamAll(const std::string& text, size_t piece)
{
    QvXmlStreamReader reader;
    for (size_t at = 0; at <= text.size(); at += piece) {
        if (at < text.size())
            reader.addData(text.data() + at, std::min(piece, text.size() - at));
        else
            reader.finish();
        for (;;) {
            const QvXmlStreamReader::Token token = reader.readNext();
            if (token == QvXmlStreamReader::Invalid)
                return false;
            if (token == QvXmlStreamReader::NeedData || token == QvXmlStreamReader::EndDocument)
                break;
        }
    }
    return true;
}

// One start tag of range(0) MiB of blanks, as an xlsx's shared strings part may hold, read in the
// 64 KiB pieces an inflater gives.
void BM_QvXmlStreamLongTag(benchmark::State& state)
{
    const std::string text = "<sst" + std::string(static_cast<size_t>(state.range(0)) << 20, ' ') + "/>";
    for (auto _ : state)
        if (!streamAll(text, 64 << 10))
            state.SkipWithError("read failed");
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}
BENCHMARK(BM_QvXmlStreamLongTag)->Arg(16)->Arg(32)->Arg(64)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// A document of range(0) KiB with long tags, a document type and long text runs, one byte at a time.
void BM_QvXmlStreamByteAtATime(benchmark::State& state)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<!DOCTYPE r [<!ENTITY e \"v\">]>\n<r>";
    for (int i = 0; text.size() < static_cast<size_t>(state.range(0)) << 10; ++i)
        text += "<p id=\"" + std::to_string(i) + "\" note=\"" + std::string(200, 'n') + "\">" + std::string(300, 't')
            + "</p>\n";
    text += "</r>";
    for (auto _ : state)
        if (!streamAll(text, 1))
            state.SkipWithError("read failed");
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}
BENCHMARK(BM_QvXmlStreamByteAtATime)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A chain range(0) elements deep, each appended under the deepest one.
void BM_QvDomDeepChain(benchmark::State& state)
{
    for (auto _ : state) {
        QvDomDocument doc;
        QvDomElement low = doc.createElement("e");
        doc.appendChild(low);
        for (int64_t i = 0; i < state.range(0); ++i)
            low = low.appendChild(doc.createElement("e")).toElement();
        benchmark::DoNotOptimize(low);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QvDomDeepChain)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
