#include "MirelanePlatform/CodeSigning.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <openssl/evp.h>
#include <plist/plist.h>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxInfoPlistBytes = 1u << 20;
constexpr std::uint64_t kMaxExecutableBytes = 256ull << 20;
constexpr std::size_t kCachedDigests = 64;

std::optional<std::string> executableName(const std::filesystem::path& bundle) {
    const auto bytes = files::readFile(bundle / "Contents" / "Info.plist", kMaxInfoPlistBytes);
    if (!bytes || bytes->empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string name(value);
    std::free(value);
    // One file name inside Contents/MacOS, never a way out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    return name;
}

std::optional<std::string> sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

std::optional<std::string> CodeSigning::bundleCodeHash(const std::filesystem::path& bundle) const {
    return bundleExecutableDigest(bundle);
}

std::optional<std::string> CodeSigning::bundleExecutableDigest(const std::filesystem::path& bundle) {
    const auto name = executableName(bundle);
    if (!name) return std::nullopt;
    const auto file = bundle / "Contents" / "MacOS" / *name;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The approval monitor asks every few seconds: a file that has not
    // changed keeps its digest.
    using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec};
    static std::mutex cacheMutex;
    static std::map<Key, std::string> cache;
    {
        std::lock_guard lock(cacheMutex);
        if (const auto it = cache.find(key); it != cache.end()) return it->second;
    }
    const auto bytes = files::readFile(file, kMaxExecutableBytes);
    if (!bytes) return std::nullopt;
    auto digest = sha256Hex(*bytes);
    if (!digest) return std::nullopt;
    std::lock_guard lock(cacheMutex);
    if (cache.size() >= kCachedDigests) cache.clear();
    cache.emplace(key, *digest);
    return digest;
}

namespace {
thread_local CodeSigning::ReadingFor* innermostReading = nullptr;
}  // namespace

CodeSigning::ReadingFor::ReadingFor(std::function<uid_t()> user, const std::atomic<bool>* stopped,
                                    std::function<void(bool)> onWait, const std::atomic<bool>* answered)
    : user_(std::move(user)),
      stopped_(stopped),
      onWait_(std::move(onWait)),
      answered_(answered),
      outer_(innermostReading) {
    innermostReading = this;
}

void CodeSigning::ReadingFor::waiting(bool waits) {
    const ReadingFor* scope = innermostReading;
    if (scope && scope->onWait_) scope->onWait_(waits);
}

bool CodeSigning::ReadingFor::stopped() {
    const ReadingFor* scope = innermostReading;
    return scope && scope->stopped_ && scope->stopped_->load(std::memory_order_relaxed);
}

bool CodeSigning::ReadingFor::answered() {
    const ReadingFor* scope = innermostReading;
    return scope && scope->answered_ && scope->answered_->load(std::memory_order_relaxed);
}

bool CodeSigning::ReadingFor::answerable() {
    const ReadingFor* scope = innermostReading;
    return scope && scope->answered_;
}

CodeSigning::ReadingFor::~ReadingFor() { innermostReading = outer_; }

std::optional<uid_t> CodeSigning::ReadingFor::current() {
    ReadingFor* scope = innermostReading;
    if (!scope) return std::nullopt;
    if (!scope->known_) scope->known_ = scope->user_ ? scope->user_() : static_cast<uid_t>(-1);
    return scope->known_;
}

}  // namespace mirelane
