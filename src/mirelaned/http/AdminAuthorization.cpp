#include "mirelaned/http/AdminAuthorization.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/http/HTTPText.h"

namespace mirelane {

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenDigits = 2 * kTokenBytes;
constexpr std::string_view kSinglePrefix = "challenge-";
constexpr std::string_view kSessionPrefix = "session-challenge-";

const SystemLogger& log() {
    static const SystemLogger logger("local.mirelane.daemon", "api");
    return logger;
}

// 16 bytes from the secure random source as 32 lower-case hex digits.
std::string randomToken() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    char hex[kTokenDigits + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(hex, kTokenDigits);
}

bool isToken(std::string_view text) {
    if (text.size() != kTokenDigits) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

struct Presented {
    std::string nonce;
    std::string proof;
};

// "<nonce>:<proof>", the nonce exactly 32 lower-case hex digits: checked
// before any path is built from it.
std::optional<Presented> parseHeader(const std::optional<std::string>& header) {
    if (!header || header->empty()) return std::nullopt;
    const auto parts = httptext::splitSkippingEmpty(*header, ':', 1);
    if (parts.size() != 2 || !isToken(parts[0])) return std::nullopt;
    return Presented{std::string(parts[0]), std::string(parts[1])};
}

std::filesystem::path challengePath(std::string_view prefix, std::string_view nonce) {
    return Paths::runDir() / (std::string(prefix) + std::string(nonce));
}

Date modificationDate(const struct stat& st) {
    using namespace std::chrono;
    return Date(duration_cast<Date::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Reads the secret from an open challenge file and compares it with the proof
// in constant time.
bool proofMatches(int fd, std::string_view proof) {
    char secret[kTokenDigits + 1];
    std::size_t have = 0;
    while (have < sizeof secret) {
        const ssize_t n = ::read(fd, secret + have, sizeof secret - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    const bool ok = have == kTokenDigits && proof.size() == kTokenDigits &&
                    sodium_memcmp(secret, proof.data(), kTokenDigits) == 0;
    sodium_memzero(secret, sizeof secret);
    return ok;
}

files::UniqueFd openChallenge(const std::filesystem::path& path, struct stat& st) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return files::UniqueFd();
    return fd;
}

}  // namespace

AdminAuthorization::AdminAuthorization(const Clock& clock, std::function<bool(uid_t)> isAdministrator)
    : clock_(clock), isAdministrator_(std::move(isAdministrator)) {}

bool AdminAuthorization::isPrivileged(uid_t uid) const {
    if (uid == 0 || uid == ::geteuid()) return true;
    if (!isAdministrator_) return false;
    const Date now = clock_.now();
    {
        std::lock_guard lock(administratorsMutex_);
        auto known = administrators_.find(uid);
        if (known != administrators_.end() && now - known->second.askedAt < kAdministratorAnswerLifetime &&
            now >= known->second.askedAt)
            return known->second.administrator;
    }
    // Asked without a lock held: the answer may take the account tool's time.
    const bool administrator = isAdministrator_(uid);
    std::lock_guard lock(administratorsMutex_);
    // Only the callers that asked recently are remembered.
    std::erase_if(administrators_,
                  [&](const auto& entry) { return now - entry.second.askedAt >= kAdministratorAnswerLifetime; });
    administrators_[uid] = Answer{administrator, now};
    return administrator;
}

HTTPResponse AdminAuthorization::handleAuthChallenge(const HTTPRequest& request) const {
    const std::string nonce = randomToken();
    const std::string secret = randomToken();
    const bool session = request.queryParameter("session") == "true";
    const auto path = challengePath(session ? kSessionPrefix : kSinglePrefix, nonce);

    // Created exclusively and unreadable to anyone but its owner from the
    // first instant, dated by our clock so that its age is measured on it.
    auto fail = [&](const SysError& error, bool created) {
        if (created) ::unlink(path.c_str());
        log().error("auth-challenge: " + error.message());
        return HTTPResponse::error(500, "could not create challenge");
    };
    // Each user asks within its own share, so that no one user (the child
    // asking again and again) can use up the room the others need.
    const std::optional<uid_t> caller = request.peer ? std::optional<uid_t>(request.peer->uid) : std::nullopt;
    // Whether the caller may use the room kept for administrators: asked
    // (outside the lock: it may run the account tool) only once its ordinary
    // share is used up, then counted again.
    std::optional<bool> privileged;
    std::unique_lock issuing(issueMutex_);
    for (;;) {
        const Outstanding outstanding = outstandingChallenges(caller);
        const auto refused = [&] {
            log().info("auth-challenge: refused for uid " +
                       (caller ? std::to_string(*caller) : std::string("unknown")) + " (" +
                       std::to_string(outstanding.caller) + " of its own, " + std::to_string(outstanding.total) +
                       " in all outstanding)");
            return HTTPResponse::error(429, "too many outstanding challenges");
        };
        if (outstanding.total >= kMaxOutstanding) return refused();
        if (outstanding.caller < kMaxPerUser && outstanding.ordinary < kMaxOutstanding - kReservedForAdministrators) {
            privileged = false;
            break;
        }
        if (!caller) return refused();
        if (privileged) {
            if (!*privileged) return refused();
            break;
        }
        issuing.unlock();
        privileged = isPrivileged(*caller);
        issuing.lock();
    }
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (!fd) return fail(SysError::fromErrno("create " + path.string()), false);
    if (::fchmod(fd.get(), 0400) != 0) return fail(SysError::fromErrno("chmod " + path.string()), true);
    if (auto written = files::writeAll(fd.get(), secret); !written) return fail(written.error(), true);
    const auto since = clock_.now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(secs.count()),
         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
    if (::futimens(fd.get(), times) != 0) return fail(SysError::fromErrno("date " + path.string()), true);
    if (::close(fd.release()) != 0) return fail(SysError::fromErrno("close " + path.string()), true);
    // A challenge within the ordinary share counts as an ordinary user's,
    // whoever asked: the room kept for administrators stays whole.
    askers_[path.filename().string()] = Asker{caller, *privileged};

    nlohmann::json body = {{"nonce", nonce}, {"path", path.string()}};
    return {200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

AdminAuthorization::Outstanding AdminAuthorization::outstandingChallenges(std::optional<uid_t> caller) const {
    Outstanding out;
    std::map<std::string, Asker> present;
    std::error_code ec;
    std::filesystem::directory_iterator it(Paths::runDir(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kSessionPrefix) && !name.starts_with(kSinglePrefix)) continue;
        ++out.total;
        const auto asker = askers_.find(name);
        // A file of an earlier run counts against the ordinary users' room.
        if (asker == askers_.end()) {
            ++out.ordinary;
            continue;
        }
        if (caller && asker->second.uid == caller) ++out.caller;
        if (!asker->second.privileged) ++out.ordinary;
        present.emplace(std::move(name), asker->second);
    }
    // The askers of used or swept files are forgotten.
    if (!ec) askers_.swap(present);
    return out;
}

bool AdminAuthorization::verifyAdminChallenge(const std::optional<std::string>& header) const {
    const auto presented = parseHeader(header);
    if (!presented) return false;
    const auto path = challengePath(kSinglePrefix, presented->nonce);
    struct stat st {};
    auto fd = openChallenge(path, st);
    if (!fd || !proofMatches(fd.get(), presented->proof)) return false;
    // Single use: of concurrent requests only the one whose unlink succeeds wins.
    return ::unlink(path.c_str()) == 0;
}

bool AdminAuthorization::verifySessionChallenge(const std::optional<std::string>& header) const {
    const auto presented = parseHeader(header);
    if (!presented) return false;
    const auto path = challengePath(kSessionPrefix, presented->nonce);
    struct stat st {};
    auto fd = openChallenge(path, st);
    if (!fd || !proofMatches(fd.get(), presented->proof)) return false;
    if (clock_.now() - modificationDate(st) > kMaximumAge) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

void AdminAuthorization::sweepChallengeFiles() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(Paths::runDir(), ec);
    if (ec) return;
    const Date now = clock_.now();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kSessionPrefix) && !name.starts_with(kSinglePrefix)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (now - modificationDate(st) > kMaximumAge) ::unlink(it->path().c_str());
    }
}

void registerAdminRight(AdminRights& rights, const std::function<void(const std::string&)>& diagLog) {
    const auto exists = rights.rightExists(kAdminRightName);
    if (!exists || *exists) return;
    const AdminRightRule rule{"user", "admin", 0, false, "Mirelane requires an admin password for this action."};
    const auto status = rights.setRight(kAdminRightName, rule);
    if (!diagLog) return;
    if (status == 0) {
        diagLog(std::string("registered custom right ") + kAdminRightName);
    } else {
        diagLog(std::string("failed to register ") + kAdminRightName + ": " + std::to_string(status));
    }
}

}  // namespace mirelane
