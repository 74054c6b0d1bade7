#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

// A user's home folder as a root-run reader sees it: everything under it is
// the user's to change, so no path below it is ever followed through a
// symbolic link or out of the folder (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, relative to the home's own descriptor), files are
// opened without blocking (a FIFO cannot stall the reader), and a file is
// read only when it is a regular file owned by the home's owner and no
// larger than the reader's cap. Whatever fails these checks is treated by
// callers exactly like a missing file.
class HomeFolder {
public:
    // An opened regular file, with what fstat said of it.
    struct File {
        files::UniqueFd fd;
        std::uint64_t size = 0;
        std::int64_t mtimeSeconds = 0;
        std::int64_t mtimeNanoseconds = 0;
        // Which file it is (hard links share both).
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    // What an entry is, read without following a link.
    struct EntryInfo {
        enum class Kind { regular, directory, other } kind = Kind::other;
        uid_t owner = 0;
        std::uint64_t size = 0;
        std::int64_t mtimeSeconds = 0;
        std::int64_t mtimeNanoseconds = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    // Opens the home folder itself (no link in its last component); none when
    // it is missing or not a directory.
    static std::optional<HomeFolder> open(const std::filesystem::path& home);

    const std::filesystem::path& path() const { return path_; }
    // The home folder's owner: the only owner whose files are read.
    uid_t owner() const { return owner_; }

    // A regular file owned by the owner, at most maxBytes long. `relative` is
    // a path below the home ("Library/Safari/History.db").
    std::optional<File> openFile(std::string_view relative, std::uint64_t maxBytes) const;
    // The whole content of such a file.
    std::optional<std::string> readFile(std::string_view relative, std::uint64_t maxBytes) const;
    // The names in a folder below the home (the home itself for ""), without
    // "." and "..", sorted by name so every scan sees the same order. None
    // when the folder cannot be opened or listed. Of a folder with more than
    // `maxEntries` names, only the first that many the folder gives are read
    // (a folder of the user's may hold any number), and `cut`, when given,
    // is set to say so.
    std::optional<std::vector<std::string>> list(std::string_view relative,
                                                 std::size_t maxEntries = kMaxListedEntries,
                                                 bool* cut = nullptr) const;
    static constexpr std::size_t kMaxListedEntries = 4096;
    // The entry itself, not what a link at its place points to.
    std::optional<EntryInfo> entryInfo(std::string_view relative) const;

private:
    HomeFolder(std::filesystem::path path, files::UniqueFd fd, uid_t owner)
        : path_(std::move(path)), fd_(std::move(fd)), owner_(owner) {}
    // Opens `relative` beneath the home with no link at any step.
    files::UniqueFd openBeneath(std::string_view relative, int flags) const;

    std::filesystem::path path_;
    files::UniqueFd fd_;
    uid_t owner_ = 0;
};

}  // namespace mirelane
