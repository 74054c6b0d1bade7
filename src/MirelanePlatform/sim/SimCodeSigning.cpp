#include "MirelanePlatform/sim/SimCodeSigning.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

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

}  // namespace

SimCodeSigning::SimCodeSigning(std::filesystem::path table) : table_(std::move(table)) {}

std::filesystem::path SimCodeSigning::defaultTable() { return Paths::codeSignerTable(); }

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
    return SignerTable::contentDigest(path);
}

std::shared_ptr<const CodeSigningIdentity> SimCodeSigning::identityOfFile(std::string_view path) const {
    return table_.identityOfFile(path);
}

std::shared_ptr<const CodeSigningIdentity> SimCodeSigning::identityOfOpenFile(int fd) const {
    return table_.identityOfOpenFile(fd);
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
    if (const auto identity = identityOfFile(Paths::under(*path).string())) {
        info.teamId = identity->teamId;
        info.signingId = identity->signingId;
        info.platformBinary = identity->platformBinary;
    }
    return info;
}

}  // namespace mirelane
