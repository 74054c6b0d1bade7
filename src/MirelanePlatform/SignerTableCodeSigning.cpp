#include "MirelanePlatform/SignerTableCodeSigning.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace signertable {
// One row of the table.
struct SignerEntry {
    std::string teamId;
    std::optional<std::string> signingId;
    std::optional<bool> platformBinary;
};
}  // namespace signertable

MIRELANE_DECLARE_CODABLE(signertable::SignerEntry);

}  // namespace mirelane

MIRELANE_RECORD_CODING(signertable::SignerEntry,
    field("teamId", &signertable::SignerEntry::teamId),
    optionalField("signingId", &signertable::SignerEntry::signingId),
    optionalField("platformBinary", &signertable::SignerEntry::platformBinary));

namespace mirelane {

namespace {

// Digests kept at most; the cache starts afresh beyond it.
constexpr std::size_t kMaxCachedDigests = 4096;
// The table file is refused beyond this size.
constexpr std::uint64_t kMaxTableBytes = 16ull << 20;

const SystemLogger& signingLog() {
    static const SystemLogger log("local.mirelane.platform", "code-signing");
    return log;
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string lowerHex(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::size_t SignerTableCodeSigning::FileKeyHash::operator()(const FileKey& k) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(k.ino);
    auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(k.dev);
    mix(k.size);
    mix(static_cast<std::uint64_t>(k.mtimeNs));
    mix(static_cast<std::uint64_t>(k.ctimeNs));
    return h;
}

SignerTableCodeSigning::SignerTableCodeSigning(std::filesystem::path table) : tablePath_(std::move(table)) {}
SignerTableCodeSigning::SignerTableCodeSigning() : SignerTableCodeSigning(Paths::codeSignerTable()) {}
SignerTableCodeSigning::~SignerTableCodeSigning() = default;

std::shared_ptr<const SignerTableCodeSigning::Table> SignerTableCodeSigning::currentTable() const {
    struct stat st{};
    std::optional<FileKey> key;
    if (::stat(tablePath_.c_str(), &st) == 0) {
        key = FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    }
    {
        std::lock_guard lock(mutex_);
        if (tableSeen_ && tableKey_ == key) return table_;
    }
    // The file changed (or was never read): read it outside the lock.
    std::shared_ptr<const Table> loaded;
    std::string problem;
    if (!key) {
        loaded = std::make_shared<const Table>();
        problem = "no signer table at " + tablePath_.string() + "; every program counts as unsigned";
    } else if (auto text = files::readFile(tablePath_, kMaxTableBytes); !text) {
        problem = "cannot read the signer table: " + text.error().message();
    } else if (auto rows = plainJSONDecoder().decode<std::map<std::string, signertable::SignerEntry>>(*text); !rows) {
        problem = "the signer table " + tablePath_.string() + " does not decode (" + rows.error().text() +
                  "); the last good one stays in force";
    } else {
        auto table = std::make_shared<Table>();
        for (auto& [digest, row] : *rows) {
            table->insert_or_assign(lowerHex(digest), CodeSigningIdentity{.teamId = std::move(row.teamId),
                                                                         .signingId = std::move(row.signingId),
                                                                         .platformBinary = row.platformBinary.value_or(false)});
        }
        loaded = std::move(table);
    }
    std::shared_ptr<const Table> result;
    {
        std::lock_guard lock(mutex_);
        tableSeen_ = true;
        tableKey_ = key;
        if (loaded) table_ = loaded;
        if (!table_) table_ = std::make_shared<const Table>();
        result = table_;
    }
    if (!problem.empty()) signingLog().info(problem);
    return result;
}

namespace {

// The SHA-256 of what is left to read from fd, as lower-case hex.
std::optional<std::string> digestOfDescriptor(int fd) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<unsigned char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 0xF]);
    }
    return hex;
}

// Opens a regular file for reading; FIFOs and devices are refused without
// blocking.
files::UniqueFd openRegularFile(const std::filesystem::path& path, struct stat& st) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return files::UniqueFd();
    return fd;
}

}  // namespace

std::optional<std::string> SignerTableCodeSigning::contentDigest(const std::filesystem::path& path) {
    struct stat st{};
    auto fd = openRegularFile(path, st);
    if (!fd) return std::nullopt;
    return digestOfDescriptor(fd.get());
}

std::optional<std::string> SignerTableCodeSigning::cachedDigest(const std::filesystem::path& path) const {
    struct stat st{};
    auto fd = openRegularFile(path, st);
    if (!fd) return std::nullopt;
    const FileKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    {
        std::lock_guard lock(mutex_);
        if (auto it = digests_.find(key); it != digests_.end()) return it->second;
    }
    auto digest = digestOfDescriptor(fd.get());
    if (!digest) return std::nullopt;
    // Cached only when the file did not change while it was read, so a digest
    // always belongs to the key it is stored under.
    struct stat after{};
    if (::fstat(fd.get(), &after) == 0 && static_cast<std::uint64_t>(after.st_size) == key.size &&
        nanoseconds(after.st_mtim) == key.mtimeNs && nanoseconds(after.st_ctim) == key.ctimeNs) {
        std::lock_guard lock(mutex_);
        if (digests_.size() >= kMaxCachedDigests) digests_.clear();
        digests_.emplace(key, *digest);
    }
    return digest;
}

std::optional<CodeSigningIdentity> SignerTableCodeSigning::identityOfFile(std::string_view path) const {
    const auto table = currentTable();
    if (table->empty()) return std::nullopt;
    const auto digest = cachedDigest(std::filesystem::path(path));
    if (!digest) return std::nullopt;
    if (auto it = table->find(*digest); it != table->end()) return it->second;
    return std::nullopt;
}

}  // namespace mirelane
