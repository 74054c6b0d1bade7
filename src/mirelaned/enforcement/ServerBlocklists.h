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
// of a copy each. Each list holds every valid host name of its file
// (BlocklistEntry), each once, in one buffer with one 32-bit word per name:
// a list of millions of names costs its names' bytes and four more each. A
// file larger than a download may be (BlocklistFiles::kMaxListBytes) is not
// read.
//
// current() looks at the files each time and reads again only those whose
// size, time or identity changed; a snapshot stays valid for as long as a
// reader holds it. Thread-safe.
class ServerBlocklists {
public:
    // One list's names, in order.
    class Names {
    public:
        bool contains(std::string_view name) const;
        std::size_t size() const { return refs_.size(); }
        std::string_view at(std::size_t i) const;

    private:
        friend class ServerBlocklists;
        // A name's place in bytes_: its offset in the low kOffsetBits and its
        // length above them; the longest names (kLongName or more bytes) are
        // stored with a NUL after them and carry kLongName as their length.
        // Twice what a list's file may be: internationalised names grow in
        // the ASCII form kept here (the three bytes of "㌀" stand for
        // "アパート", a dozen letters as "xn--"), and a list the updater took
        // must load.
        static constexpr unsigned kOffsetBits = 27;
        static constexpr std::uint32_t kLongName = 31;
        static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << kOffsetBits;
        std::string_view name(std::uint32_t ref) const;
        std::string bytes_;                // the names as the file gave them, back to back
        std::vector<std::uint32_t> refs_;  // one per name, sorted by name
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
