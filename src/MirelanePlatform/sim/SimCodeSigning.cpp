#include "MirelanePlatform/sim/SimCodeSigning.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxTableBytes = 16ull << 20;

// Every token handed out, by its bytes: the executables of the simulated Mac.
struct TokenRegistry {
    std::mutex mutex;
    std::map<std::string, std::string> executables;  // token bytes → path
};

TokenRegistry& registry() {
    static TokenRegistry* r = new TokenRegistry();
    return *r;
}

std::string keyOf(std::span<const std::uint8_t> token) { return std::string(token.begin(), token.end()); }

std::string hexOf(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

SimCodeSigning::SimCodeSigning(std::filesystem::path table) : table_(std::move(table)) {}

std::filesystem::path SimCodeSigning::defaultTable() { return Paths::under("/etc/mirelane/code-signers.json"); }

std::array<std::uint8_t, 32> SimCodeSigning::tokenFor(const std::string& executablePath) {
    std::array<std::uint8_t, 32> token{};
    unsigned int length = 0;
    EVP_Digest(executablePath.data(), executablePath.size(), token.data(), &length, EVP_sha256(), nullptr);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.executables.insert_or_assign(keyOf(token), executablePath);
    return token;
}

std::optional<std::string> SimCodeSigning::contentDigest(const std::filesystem::path& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return hexOf(digest, length);
}

std::optional<CodeSigningIdentity> SimCodeSigning::identityOfFile(std::string_view path) const {
    const auto digest = contentDigest(std::filesystem::path(path));
    if (!digest) return std::nullopt;
    const auto text = files::readFile(table_, kMaxTableBytes);
    if (!text) return std::nullopt;
    const auto table = nlohmann::json::parse(*text, nullptr, false);
    if (!table.is_object()) return std::nullopt;
    const auto entry = table.find(*digest);
    if (entry == table.end() || !entry->is_object()) return std::nullopt;
    const auto teamId = entry->find("teamId");
    if (teamId == entry->end() || !teamId->is_string()) return std::nullopt;
    CodeSigningIdentity identity;
    identity.teamId = teamId->get<std::string>();
    if (const auto id = entry->find("signingId"); id != entry->end() && id->is_string()) identity.signingId = id->get<std::string>();
    if (const auto pb = entry->find("platformBinary"); pb != entry->end() && pb->is_boolean()) identity.platformBinary = pb->get<bool>();
    return identity;
}

std::optional<ProcessSigningInfo> SimCodeSigning::infoForAuditToken(std::span<const std::uint8_t> token) const {
    if (token.size() != 32) return std::nullopt;
    std::optional<std::string> path;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (const auto it = r.executables.find(keyOf(token)); it != r.executables.end()) path = it->second;
    }
    if (!path) return std::nullopt;
    ProcessSigningInfo info;
    info.mainExecutablePath = path;
    if (const auto identity = identityOfFile(Paths::under(*path).string())) info.teamId = identity->teamId;
    return info;
}

}  // namespace mirelane
