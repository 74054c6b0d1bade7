#pragma once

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
// modified one loses it. The table is read at each use and parsed again when
// its bytes changed; an entry that is not a CodeSignerEntry gives no identity (and is logged),
// and never spoils the other entries. Digests are cached by device, inode,
// size and times; identities never are. Safe to use from any thread.
class SignerTable {
public:
    explicit SignerTable(std::filesystem::path file);
    ~SignerTable();
    SignerTable(const SignerTable&) = delete;
    SignerTable& operator=(const SignerTable&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The identity of the regular file at `path` (a symbolic link is not
    // followed and has none).
    std::optional<CodeSigningIdentity> identityOfFile(const std::filesystem::path& path) const;
    // The identity of the regular file open at `fd` (read from its start
    // with pread; the descriptor's offset is left alone).
    std::optional<CodeSigningIdentity> identityOfOpenFile(int fd) const;
    // The identity the table gives a content digest.
    std::optional<CodeSigningIdentity> identityOfDigest(std::string_view digest) const;

    // The lower-case hex SHA-256 of the content of the regular file open at
    // `fd`, through the digest cache.
    std::optional<std::string> digestOfOpenFile(int fd) const;
    // The same for a path, uncached (symbolic links not followed).
    static std::optional<std::string> contentDigest(const std::filesystem::path& path);

    // Digests the cache holds (tests).
    std::size_t cachedDigestCount() const;

private:
    struct FileStamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        auto operator<=>(const FileStamp&) const = default;
    };
    struct Loaded;
    std::shared_ptr<const Loaded> table() const;
    static std::optional<FileStamp> stampOf(int fd);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Loaded> loaded_;               // guarded by mutex_
    mutable std::map<FileStamp, std::string> digests_;           // guarded by mutex_
    mutable std::string lastComplaint_;                          // guarded by mutex_
};

}  // namespace mirelane
