#pragma once

// The server's blocklist and categories-map replies, and the categories map
// file (categories.json, the map reply stored as received). Each is coded by
// the record layer: a listed key that is missing or of another type makes the
// whole document undecodable; other keys are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// Reply of GET /api/v1/blocklist/<category>/version.
struct BlocklistVersionResponse {
    std::string category;
    std::int64_t version = 0;
};

// Reply of GET /api/v1/blocklist/<category>.
struct BlocklistResponse {
    std::string category;
    std::int64_t version = 0;
    std::vector<std::string> domains;
};

// Reply of GET /api/v1/categories/version, and the view taken of the stored
// map and of a fetched one to know their version.
struct CategoriesVersionResponse {
    std::string version;
    std::optional<std::int64_t> count;
};

// The categories map as its index reads it.
struct CategoriesMapPayload {
    struct Entry {
        std::string c;  // the category name
        bool r = false; // recreational
    };
    struct Rule {
        std::optional<std::string> pathPrefix;
        std::optional<std::string> pathContains;
        std::string c;
        bool r = false;
    };
    struct DualUseHost {
        std::vector<Rule> rules;  // in priority order
    };
    std::map<std::string, Entry> categories;
    std::optional<std::map<std::string, DualUseHost>> dualUse;
};

MIRELANE_DECLARE_CODABLE(BlocklistVersionResponse);
MIRELANE_DECLARE_CODABLE(BlocklistResponse);
MIRELANE_DECLARE_CODABLE(CategoriesVersionResponse);
MIRELANE_DECLARE_CODABLE(CategoriesMapPayload::Entry);
MIRELANE_DECLARE_CODABLE(CategoriesMapPayload::Rule);
MIRELANE_DECLARE_CODABLE(CategoriesMapPayload::DualUseHost);
MIRELANE_DECLARE_CODABLE(CategoriesMapPayload);

}  // namespace mirelane
