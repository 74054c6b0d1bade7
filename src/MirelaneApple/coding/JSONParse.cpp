#include "MirelaneApple/coding/JSONParse.h"

#include <nlohmann/json.hpp>

namespace mirelane {

bool jsonNestingWithin(std::string_view text, std::size_t maxNesting) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maxNesting) return false;
                break;
            case ']':
            case '}':
                // An unbalanced close is a parse error the parser reports.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

std::expected<nlohmann::json, DecodingError> parseJSON(std::string_view text, std::size_t maxNesting) {
    if (!jsonNestingWithin(text, maxNesting)) {
        return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted,
                                             {},
                                             "The given data nests deeper than " + std::to_string(maxNesting) +
                                                 " levels.",
                                             {}});
    }
    auto tree = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (tree.is_discarded())
        return std::unexpected(
            DecodingError{DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.", {}});
    return tree;
}

}  // namespace mirelane
