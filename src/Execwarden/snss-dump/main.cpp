// snss-dump FILE: the open tabs of one Chromium session file, one JSON object
// per line ({"tab_id":..,"window_id":..,"url":..,"title":..}), ordered by tab
// number. Exit status 1 when the file cannot be read or is no session file.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Execwarden/opentabs/SNSSParser.h"
#include "MirelanePlatform/base/Files.h"

int main(int argc, char** argv) {
    using namespace mirelane;
    if (argc != 2) {
        std::fprintf(stderr, "usage: snss-dump FILE\n");
        return 2;
    }
    const auto bytes = files::readFile(argv[1], execwarden::SNSSParser::kMaxSessionFileBytes);
    if (!bytes) {
        std::fprintf(stderr, "snss-dump: %s\n", bytes.error().message().c_str());
        return 1;
    }
    const auto tabs = execwarden::SNSSParser::parse(*bytes);
    if (!tabs) {
        std::fprintf(stderr, "snss-dump: %s is not a session file\n", argv[1]);
        return 1;
    }
    for (const auto& tab : *tabs) {
        nlohmann::json line = {{"tab_id", tab.tabId}, {"url", tab.url}};
        if (tab.windowId) line["window_id"] = *tab.windowId;
        if (tab.title) line["title"] = *tab.title;
        std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return 0;
}
