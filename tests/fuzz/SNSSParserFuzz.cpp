// Fuzz target: the Chromium session-file parser, which reads files the child
// writes. Any input gives none or a list of tabs whose URLs are non-empty
// UTF-8, whose titles are absent or non-empty UTF-8, at most one per tab
// number; the sanitizer builds catch any read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include <unicode/utf8.h>

#include "Execwarden/opentabs/SNSSParser.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool validUTF8(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirelane::execwarden;
    const auto tabs = SNSSParser::parse(std::span(data, size));
    if (size < 8) check(!tabs);
    if (!tabs) return 0;
    std::set<std::int32_t> seen;
    for (const auto& tab : *tabs) {
        check(seen.insert(tab.tabId).second);
        check(!tab.url.empty() && tab.url.size() <= SNSSParser::kMaxStringLength && validUTF8(tab.url));
        if (tab.title) check(!tab.title->empty() && validUTF8(*tab.title));
        check(!tab.openedAt);
    }
    // The same bytes as one pickle body: every read stays inside it.
    SNSSParser::PickleReader reader(std::span(data, size));
    while (reader.offset() < size) {
        const auto before = reader.offset();
        (void)reader.readString();
        (void)reader.readString16();
        (void)reader.readInt32();
        check(reader.offset() <= size);
        if (reader.offset() == before) break;
    }
    return 0;
}
