#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirelaned/enforcement/BlocklistFiles.h"

namespace mirelane {

// The server blocklists (blocklists/*.json) as the daemon's own readers see
// them: one compact index, shared by all of them (the domain explanation,
// the close-on-block view, the game sites and the site categoriser), instead
// of a copy each. Each list holds the valid host names of its file
// (BlocklistEntry), at most BlocklistFiles::kMaxEntriesPerList of them,
// sorted, each once, in one buffer.
//
// current() looks at the files each time and reads again only those whose
// size, time or identity changed; a snapshot stays valid for as long as a
// reader holds it. Thread-safe.
class ServerBlocklists {
public:
    // One list's names.
    class Names {
    public:
        bool contains(std::string_view name) const;
        std::size_t size() const { return starts_.size(); }
        std::string_view at(std::size_t i) const;

    private:
        friend class ServerBlocklists;
        std::string bytes_;                  // the names, in order, back to back
        std::vector<std::uint32_t> starts_;  // where each begins
    };

    struct List {
        Names names;
        BlocklistFiles::Counts counts;  // what the file held
        // Why the file could not be used (its names are then empty).
        std::optional<BlocklistFiles::ReadFailure> problem;
    };

    struct Snapshot {
        std::filesystem::path folder;
        // The file name without ".json" -> the list; only names of the form
        // [a-z0-9_]+.
        std::map<std::string, std::shared_ptr<const List>> lists;

        // The list of a category, when its file was usable; none otherwise.
        const Names* find(std::string_view category) const;
        // How many different names the usable lists of the categories that
        // `include` accepts hold together.
        std::size_t distinctNames(const std::function<bool(const std::string&)>& include) const;
    };

    // The daemon's instance, on the blocklist folder of the current root.
    static ServerBlocklists& shared();

    ServerBlocklists() = default;
    ServerBlocklists(const ServerBlocklists&) = delete;
    ServerBlocklists& operator=(const ServerBlocklists&) = delete;

    // The lists as the files are now.
    std::shared_ptr<const Snapshot> current();

    // Whether a file name (without ".json") may name a list.
    static bool isCategoryName(std::string_view name);
    // Reads one stored list file.
    static List load(const std::filesystem::path& file);

private:
    struct FileStamp {
        std::uint64_t size = 0;
        std::int64_t mtimeNs = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    std::mutex mutex_;
    std::shared_ptr<const Snapshot> snapshot_;
    std::map<std::string, FileStamp> stamps_;
};

}  // namespace mirelane
