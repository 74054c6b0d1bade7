#include "mirelaned/core/LogID.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

constexpr std::size_t kIdentifierBytes = 32;
constexpr std::uint64_t kMaxFileBytes = 4096;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

LogID fromBytes(std::string privateHex, std::span<const std::uint8_t> bytes) {
    return LogID{std::move(privateHex), sha256Hex(bytes)};
}

// Moves the unusable file aside without replacing an earlier ".bad" copy: the
// first damaged file is the one worth keeping; a failed move is ignored.
void quarantine() {
    const auto from = LogID::filePath();
    const auto to = LogID::badFilePath();
    (void)::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

std::filesystem::path LogID::filePath() { return Paths::dbDir() / "log-id"; }
std::filesystem::path LogID::badFilePath() { return Paths::dbDir() / "log-id.bad"; }

bool LogID::systemRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> LogID::bytesFromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string hexEncoded(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return hexEncoded(std::span<const std::uint8_t>(digest, length));
}

std::optional<LogID> LogID::loadOrCreate(const SystemLogger& log, const RandomSource& random) {
    const auto path = filePath();
    auto content = files::readFile(path, kMaxFileBytes);
    if (content) {
        std::string_view text = trimmed(*content);
        if (text.size() == 2 * kIdentifierBytes) {
            if (auto bytes = bytesFromHex(text)) return fromBytes(std::string(text), *bytes);
        }
        quarantine();
    } else if (content.error().code == EFBIG) {
        // Present but far too large to be an identifier: unusable, not unreadable.
        quarantine();
    }

    std::vector<std::uint8_t> bytes(kIdentifierBytes);
    if (!random(bytes)) {
        log.error("LogID: secure random source failed; no diagnostic-log identifier this start");
        return std::nullopt;
    }
    LogID id = fromBytes(hexEncoded(bytes), bytes);

    (void)files::makeDirectories(Paths::dbDir(), 0700);
    auto persisted = files::writeFileAtomically(path, id.privateHex, 0600);
    if (persisted) persisted = files::setModeAndOwner(path, 0600, 0, 0);
    if (!persisted) {
        log.error("LogID: failed to persist " + path.string() + ": " + persisted.error().message());
    }
    log.info("LogID: generated new diagnostic-log identifier (publicHex=" + id.publicHex.substr(0, 16) + "\u2026)");
    return id;
}

}  // namespace mirelane
