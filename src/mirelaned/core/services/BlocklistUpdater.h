#pragma once

#include <string>
#include <vector>

namespace mirelane {

// Keeps the server-maintained blocklists and the category map up to date.
//
// MINIMAL FORM. Only what POST /blocklist/refresh uses exists here: the
// ordered category list and the two update operations, as an interface. The
// blocklist subsystem replaces this file with the whole updater (construction
// with the server base URL and the state, start(intervalHours:), the periodic
// timer); keep these names and meanings when it does.
class BlocklistUpdater {
public:
    explicit BlocklistUpdater(std::vector<std::string> categories) : categories_(std::move(categories)) {}
    virtual ~BlocklistUpdater() = default;

    // The blocklist categories the updater keeps, in the order they are refreshed.
    const std::vector<std::string>& categories() const { return categories_; }

    // Refreshes one category's list; unless forced, only when the server has a
    // newer version. Returns when done; logs its own failures, never throws.
    virtual void update(const std::string& category, bool force) = 0;
    // Refreshes the category map when the server's version differs or no local
    // map exists. Returns when done; logs its own failures, never throws.
    virtual void updateCategoriesMap() = 0;

private:
    std::vector<std::string> categories_;
};

}  // namespace mirelane
