#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace mirelane {

// Blocklist documents read and written in one pass, whatever their size, so
// that a list of millions of entries is never held whole (neither its text nor
// a parsed tree of it):
//   - the server's reply to GET /api/v1/blocklist/<category>: an object with
//     "category" (text), "version" (integer) and "domains" (array of texts),
//     all three required, other members ignored;
//   - a stored blocklist file: an array of texts, or an object whose
//     "domains" member is one.
// Each entry is handed on as it is read; a document that breaks the form
// (bad JSON, a member of the wrong type, an entry that is not a text) fails
// whole, whatever was handed on before.
namespace BlocklistFiles {

// The most a list may take: a download of the server's reply, and so also a
// stored list file. Every valid entry within it is kept.
inline constexpr std::uint64_t kMaxListBytes = 64ull << 20;

// What became of a list's entries.
struct Counts {
    std::size_t kept = 0;
    std::size_t invalid = 0;  // not host names (BlocklistEntry)
    std::size_t dropped() const { return invalid; }
};

// The members of the server's reply besides its domains.
struct ReplyHead {
    std::string category;
    std::int64_t version = 0;
};

// Why a stored file could not be used: `unreadable` when it cannot be
// opened; `syntax` when it is no JSON, or JSON that is neither an array nor
// an object; `shape` when it is, but holds no array of texts where the
// domains should be.
struct ReadFailure {
    enum class Kind { unreadable, syntax, shape };
    Kind kind = Kind::syntax;
    std::string description;
};

using EntrySink = std::function<void(std::string&& entry)>;

// Reads the server's reply from `file` (from its current position).
std::expected<ReplyHead, std::string> readReply(std::FILE* file, const EntrySink& sink);
// Reads a stored file.
std::expected<void, ReadFailure> readStored(std::FILE* file, const EntrySink& sink);

// Passes each entry through BlocklistEntry::normalized: the kept form of
// each valid entry goes to `keep`.
class Cleaner {
public:
    explicit Cleaner(std::function<void(const std::string&)> keep) : keep_(std::move(keep)) {}
    void operator()(std::string&& entry);
    const Counts& counts() const { return counts_; }

private:
    std::function<void(const std::string&)> keep_;
    Counts counts_;
};

// Writes a JSON array of texts in pieces (compact, as a JSON encoder writes
// it: "[" ... "]"), to a temporary file renamed over `target` by commit().
class ArrayWriter {
public:
    // mode: of the file when committed.
    static std::expected<ArrayWriter, std::string> create(const std::filesystem::path& target, mode_t mode);
    ArrayWriter(ArrayWriter&&) noexcept;
    ~ArrayWriter();
    void add(const std::string& entry);
    // Closes the array and renames it into place; the first error of the way.
    std::expected<void, std::string> commit();

private:
    struct Impl;
    explicit ArrayWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A text of how many entries were dropped and why ("2 entries: 2 not host
// names"); empty when none were.
std::string droppedText(const Counts& counts);

}  // namespace BlocklistFiles

}  // namespace mirelane
