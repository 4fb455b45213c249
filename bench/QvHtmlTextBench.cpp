// Page-to-text speed of QvHtmlText: the DOM road on a page just under the web fetch tool's 4 MiB
// limit, and the plain stripper on a larger page dense with numeric references.

#include "binary/qvworker/tool/QvHtmlText.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string page(size_t bytes, const std::string& paragraph)
{
    std::string s = "<!doctype html><html><head><title>bench</title><script>var x = '<p>';</script></head><body>";
    while (s.size() < bytes)
        s += paragraph;
    return s + "</body></html>";
}

QvHtmlText::Options fetchOptions()
{
    QvHtmlText::Options options;
    options.maxDomBytes = 4194304;
    options.maxDepth = 256;
    return options;
}

void BM_QvHtmlTextDom(benchmark::State& state)
{
    static const std::string html = page(4000000,
        "<div class=\"post\"><h2>Title</h2><p>Some <b>text</b> with a <a href=\"/x\">link</a> &amp; more.</p>"
        "<ul><li>one</li><li>two</li></ul></div><nav><a href=\"/\">home</a></nav>\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(QvHtmlText::toText(html, fetchOptions()));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(html.size()));
}
BENCHMARK(BM_QvHtmlTextDom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QvHtmlTextFallbackReferences(benchmark::State& state)
{
    static const std::string html = page(5000000, "<p>&#20013;&#x6587;&#38;&# &amp;</p>\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(QvHtmlText::toText(html, fetchOptions()));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(html.size()));
}
BENCHMARK(BM_QvHtmlTextFallbackReferences)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
