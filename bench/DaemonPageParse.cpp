// HostPageFetcher::parse over a 64 KiB home page (the most a fetch reads),
// and over 64 KiB pages shaped to make a backtracking matcher work without
// end, against one memchr pass over the same bytes: the floor of looking at a
// page at all. Each hostile page must parse in well under 10 ms.
#include "mirelaned/activity/HostPageFetcher.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A page the way sites write them: head with title and meta tags, then a
// long body of markup.
const std::string& page() {
    static const std::string html = [] {
        std::string p = "<!doctype html><html><head><meta charset=\"utf-8\">"
                        "<meta name=\"viewport\" content=\"width=device-width\">"
                        "<title>  Example Games &amp; Puzzles  </title>"
                        "<meta property=\"og:description\" content=\"Play free games online\">"
                        "<meta content=\"Free puzzles, word games and more\" name=\"description\">"
                        "<link rel=\"stylesheet\" href=\"/s.css\"></head><body>";
        for (int i = 0; p.size() < 65536 - 64; ++i) {
            p += "<div class=\"card\"><a href=\"/g/" + std::to_string(i) + "\">Game " + std::to_string(i) +
                 "</a><p>Fun for everyone &nbsp; play now</p></div>\n";
        }
        p.resize(65536 - 15);
        p += "</body></html>";
        return p;
    }();
    return html;
}

void BM_ParsePage(benchmark::State& state) {
    const std::string& html = page();
    for (auto _ : state) benchmark::DoNotOptimize(mirelane::HostPageFetcher::parse(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParsePage)->Unit(benchmark::kMicrosecond);

// Pages a hostile site could serve: many tags that open and never finish.
const std::string& hostilePage(std::int64_t shape) {
    static const std::string pages[] = {
        [] {
            std::string p;
            while (p.size() + 6 <= 65536) p += "<meta ";
            return p;
        }(),
        [] {
            std::string p;
            while (p.size() + 26 <= 65536) p += "<meta name=\"description\" ";
            return p;
        }(),
        [] {
            std::string p;
            while (p.size() + 19 <= 65536) p += "<meta content=\"x\" ";
            return p;
        }(),
        [] {
            std::string p;
            while (p.size() + 7 <= 65536) p += "<title>";
            return p;
        }(),
        [] {
            std::string p = "<meta property=\"og:description\" content=\"";
            while (p.size() + 8 <= 65536) p += "content=";
            return p;
        }(),
    };
    return pages[shape];
}

void BM_ParseHostilePage(benchmark::State& state) {
    const std::string& html = hostilePage(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(mirelane::HostPageFetcher::parse(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
// 0 "<meta " repeated, 1 named metas without content, 2 content without a
// name, 3 unclosed title elements, 4 an unclosed content value.
BENCHMARK(BM_ParseHostilePage)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_MemchrPass(benchmark::State& state) {
    const std::string& html = page();
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(html.data(), '\x01', html.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_MemchrPass)->Unit(benchmark::kMicrosecond);

}  // namespace
