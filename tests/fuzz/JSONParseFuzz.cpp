// Fuzz target: the one entry through which outside JSON is parsed. Any input
// either fails as data corrupted or gives a tree no deeper than the limit,
// which serialises and parses back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::size_t depthOf(const nlohmann::json& v, std::size_t limit) {
    if (!v.is_structured() || limit == 0) return 0;
    std::size_t deepest = 0;
    for (const auto& child : v) deepest = std::max(deepest, depthOf(child, limit - 1));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::size_t limit : {std::size_t{4}, mirelane::kMaxJSONNesting}) {
        const auto parsed = mirelane::parseJSON(text, limit);
        if (!parsed) {
            check(parsed.error().kind == mirelane::DecodingError::Kind::dataCorrupted);
            continue;
        }
        check(depthOf(*parsed, limit + 1) <= limit);
        const std::string again = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const auto reparsed = mirelane::parseJSON(again, limit);
        check(reparsed.has_value());
        // Texts with invalid UTF-8 come back replaced; everything else exactly.
        if (reparsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) != again) std::abort();
    }
    return 0;
}
