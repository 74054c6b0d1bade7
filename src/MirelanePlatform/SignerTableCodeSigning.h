#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "MirelanePlatform/CodeSigning.h"

namespace mirelane {

// Code signing on Linux, which has no signatures of its own: a signer table
// maps the SHA-256 of an executable's content to the identity it stands for,
//
//   {"<lower-case sha256 hex>": {"teamId": "ABCDE12345", "signingId": "com.example.App",
//                                "platformBinary": false}}
//
// ("signingId" and "platformBinary" optional). Keyed by content, a copied or
// renamed binary keeps its identity and a modified one loses it. The table is
// held in memory and read again when its file changes; a table that stops
// decoding leaves the last good one in force (and says why in the log). File
// digests are cached by device, inode, size and times; identities never are.
class SignerTableCodeSigning final : public CodeSigning {
public:
    // The table's file: etc/mirelane/code-signers.json under the root unless
    // another is given.
    explicit SignerTableCodeSigning(std::filesystem::path table);
    SignerTableCodeSigning();
    ~SignerTableCodeSigning() override;

    std::optional<CodeSigningIdentity> identityOfFile(std::string_view path) const override;

    // The lower-case hex SHA-256 of a regular file's content; nothing when it
    // cannot be read or is not a regular file.
    static std::optional<std::string> contentDigest(const std::filesystem::path& path);

    const std::filesystem::path& tablePath() const { return tablePath_; }

private:
    struct FileKey {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const FileKey&) const = default;
    };
    struct FileKeyHash {
        std::size_t operator()(const FileKey& k) const noexcept;
    };
    using Table = std::map<std::string, CodeSigningIdentity, std::less<>>;

    std::shared_ptr<const Table> currentTable() const;
    std::optional<std::string> cachedDigest(const std::filesystem::path& path) const;

    std::filesystem::path tablePath_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Table> table_;                        // guarded by mutex_
    mutable std::optional<FileKey> tableKey_;                           // guarded by mutex_
    mutable bool tableSeen_ = false;                                    // guarded by mutex_
    mutable std::unordered_map<FileKey, std::string, FileKeyHash> digests_;  // guarded by mutex_
};

}  // namespace mirelane
