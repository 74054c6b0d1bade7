#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/CodeSigning.h"

namespace mirelane {

// One entry of the signer table: the identity an executable's content carries.
struct CodeSignerEntry {
    std::string teamId;
    std::optional<std::string> signingId;
    std::optional<bool> platformBinary;  // absent: false
    bool operator==(const CodeSignerEntry&) const = default;
};
MIRELANE_DECLARE_CODABLE(CodeSignerEntry);

// The code-signing identities of a platform without signatures: a JSON object
// from the lower-case SHA-256 hex of an executable's content to its entry,
//   {"<sha256 hex>": {"teamId": "ABCDE12345", "signingId": "com.example.App", "platformBinary": false}}
// Keyed by content, a copied or renamed binary keeps its identity and a
// modified one loses it. The parsed table is kept while its file's stamp
// (device, inode, size, times) stays the same; a stamp younger than the file
// clock's granularity is not trusted, and the file is read again (and parsed
// again when its bytes changed) until it has aged. An entry that is not a
// CodeSignerEntry gives no identity (and is logged when the table is parsed),
// and never spoils the other entries. Identities are handed out shared with
// the parsed table, so a lookup copies nothing. Digests are cached by device,
// inode, size and times; identities are looked up in the table at each call.
// Content beyond kMaxHashedBytes is never read: such a file has no digest and
// so no identity. Two callers asking for the digest of the same unchanged
// file share one reading of it. Safe to use from any thread.
class SignerTable {
public:
    explicit SignerTable(std::filesystem::path file);
    ~SignerTable();
    SignerTable(const SignerTable&) = delete;
    SignerTable& operator=(const SignerTable&) = delete;

    const std::filesystem::path& file() const { return file_; }

    using Identity = std::shared_ptr<const CodeSigningIdentity>;

    // The identity of the regular file at `path` (a symbolic link is not
    // followed and has none); null when the table names none.
    Identity identityOfFile(std::string_view path) const;
    Identity identityOfFile(const std::filesystem::path& path) const { return identityOfFile(std::string_view(path.native())); }
    // The identity of the regular file open at `fd` (read from its start
    // with pread; the descriptor's offset is left alone).
    Identity identityOfOpenFile(int fd) const;
    // The identity the table gives a content digest.
    Identity identityOfDigest(std::string_view digest) const;

    // The lower-case hex SHA-256 of the content of the regular file open at
    // `fd`, through the digest cache.
    std::optional<std::string> digestOfOpenFile(int fd) const;
    // The same for a path, uncached (symbolic links not followed).
    static std::optional<std::string> contentDigest(const std::filesystem::path& path);

    // Counts the changes of the table's content seen so far (the file is
    // looked at again first): an identity given out before a change may no
    // longer hold.
    std::uint64_t generation() const;

    // Digests the cache holds (tests).
    std::size_t cachedDigestCount() const;
    // How often the table file was read (tests).
    std::uint64_t tableReads() const;

    // How long a file's stamp is not trusted after it was set: timestamps
    // come from a clock that ticks this coarsely or finer, so a file written
    // twice within one tick may keep its stamp.
    static constexpr std::int64_t kStampGranularityNs = 100'000'000;
    // The largest content digested. No program anyone installs comes near
    // it, and hashing it takes a fraction of a second; a larger file (a
    // sparse one costs nothing to make) has no identity.
    static constexpr std::uint64_t kMaxHashedBytes = 512ull << 20;

private:
    struct FileStamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        auto operator<=>(const FileStamp&) const = default;
    };
    using Digest = std::array<char, 64>;  // lower-case hex
    struct Loaded;
    std::shared_ptr<const Loaded> table() const;
    std::optional<Digest> cachedDigestOf(int fd) const;
    static std::optional<FileStamp> stampOf(int fd);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Loaded> loaded_;  // guarded by mutex_
    // The stamp the table file had when it was last read, once that stamp
    // had aged past the clock's granularity; until then none, and the file is
    // read at each use.
    mutable std::optional<FileStamp> trustedStamp_;  // guarded by mutex_
    // The table file was missing at the last look, and nothing else was wrong.
    mutable bool trustedMissing_ = false;            // guarded by mutex_
    mutable std::uint64_t tableReads_ = 0;           // guarded by mutex_
    mutable std::map<FileStamp, Digest> digests_;    // guarded by mutex_
    // The files being digested right now: a second caller waits for the
    // first one's result instead of reading the file again.
    struct Reading {
        bool done = false;
        std::optional<Digest> digest;
    };
    mutable std::map<FileStamp, std::shared_ptr<Reading>> reading_;  // guarded by mutex_
    mutable std::condition_variable readingDone_;
    mutable std::uint64_t generation_ = 0;           // guarded by mutex_
    mutable std::string lastComplaint_;              // guarded by mutex_
};

}  // namespace mirelane
