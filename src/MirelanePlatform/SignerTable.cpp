#include "MirelanePlatform/SignerTable.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"

MIRELANE_RECORD_CODING(mirelane::CodeSignerEntry, field("teamId", &CodeSignerEntry::teamId),
                       optionalField("signingId", &CodeSignerEntry::signingId),
                       optionalField("platformBinary", &CodeSignerEntry::platformBinary));

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxTableBytes = 16ull << 20;
// Executables come and go; a cache of this many digests is plenty for a day.
constexpr std::size_t kMaxCachedDigests = 4096;

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.platform", "code-signing");
    return *l;
}

std::string hexOf(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// The SHA-256 of everything from offset 0 of a regular file.
std::optional<std::string> digestOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    off_t offset = 0;
    while (ok) {
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        offset += n;
        ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return hexOf(digest, length);
}

}  // namespace

// The table as last read: its bytes (none: the file could not be read) and
// their document.
struct SignerTable::Loaded {
    std::optional<std::string> text;
    nlohmann::json document;  // an object, or null when the file holds none
};

SignerTable::SignerTable(std::filesystem::path file) : file_(std::move(file)) {}
SignerTable::~SignerTable() = default;

std::optional<SignerTable::FileStamp> SignerTable::stampOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::shared_ptr<const SignerTable::Loaded> SignerTable::table() const {
    // Read at each use, parsed only when its bytes changed: a table edited in
    // place within one tick of the file clock is still seen.
    auto text = files::readFile(file_, kMaxTableBytes);
    std::optional<std::string> bytes;
    if (text) bytes = std::move(*text);
    {
        std::lock_guard lock(mutex_);
        if (loaded_ && loaded_->text == bytes) return loaded_;
    }
    auto next = std::make_shared<Loaded>();
    std::string complaint;
    if (!text && text.error().code != ENOENT) {
        complaint = "signer table " + file_.string() + " could not be read: " + text.error().message();
    } else if (bytes) {
        if (auto parsed = parseJSON(*bytes); !parsed) {
            complaint = "signer table " + file_.string() + " is not JSON: " + parsed.error().text();
        } else if (!parsed->is_object()) {
            complaint = "signer table " + file_.string() + " is not a JSON object";
        } else {
            next->document = std::move(*parsed);
        }
    }
    next->text = std::move(bytes);
    std::lock_guard lock(mutex_);
    if (!complaint.empty() && complaint != lastComplaint_) logger().error(complaint);
    lastComplaint_ = complaint;
    loaded_ = next;
    return next;
}

std::optional<CodeSigningIdentity> SignerTable::identityOfDigest(std::string_view digest) const {
    const auto loaded = table();
    if (!loaded->document.is_object()) return std::nullopt;
    const auto it = loaded->document.find(digest);
    if (it == loaded->document.end()) return std::nullopt;
    auto entry = plainJSONDecoder().decodeJSON<CodeSignerEntry>(*it);
    if (!entry) {
        logger().error("signer table entry " + std::string(digest) + " ignored: " + entry.error().text());
        return std::nullopt;
    }
    CodeSigningIdentity identity;
    identity.teamId = std::move(entry->teamId);
    identity.signingId = std::move(entry->signingId);
    identity.platformBinary = entry->platformBinary.value_or(false);
    return identity;
}

std::optional<std::string> SignerTable::digestOfOpenFile(int fd) const {
    const auto stamp = stampOf(fd);
    if (!stamp) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = digests_.find(*stamp); it != digests_.end()) return it->second;
    }
    auto digest = digestOf(fd);
    // Kept only when the file did not change while it was read.
    if (digest && stampOf(fd) == stamp) {
        std::lock_guard lock(mutex_);
        if (digests_.size() >= kMaxCachedDigests) digests_.clear();
        digests_.insert_or_assign(*stamp, *digest);
    }
    return digest;
}

std::optional<CodeSigningIdentity> SignerTable::identityOfOpenFile(int fd) const {
    const auto digest = digestOfOpenFile(fd);
    if (!digest) return std::nullopt;
    return identityOfDigest(*digest);
}

std::optional<CodeSigningIdentity> SignerTable::identityOfFile(const std::filesystem::path& path) const {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return identityOfOpenFile(fd.get());
}

std::optional<std::string> SignerTable::contentDigest(const std::filesystem::path& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return digestOf(fd.get());
}

std::size_t SignerTable::cachedDigestCount() const {
    std::lock_guard lock(mutex_);
    return digests_.size();
}

}  // namespace mirelane
