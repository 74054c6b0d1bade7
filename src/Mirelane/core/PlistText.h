#pragma once

// Reading texts out of property lists, for the app core's own files only
// (libplist is a private dependency of the core).

#include <cstdlib>
#include <optional>
#include <string>

#include <plist/plist.h>

namespace mirelane {

// The string stored under `key` in the dictionary; none when the key is
// missing or holds something else.
inline std::optional<std::string> plistString(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

}  // namespace mirelane
