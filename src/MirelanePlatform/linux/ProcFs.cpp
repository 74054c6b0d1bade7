#include "MirelanePlatform/linux/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane::procfs {

namespace {

constexpr std::uint64_t kMaxStatBytes = 64 * 1024;
constexpr std::uint64_t kMaxNetTableBytes = 64ull << 20;

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

template <class N>
std::optional<N> number(std::string_view text, int base = 10) {
    N value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "0100007F:1F90": the address as the kernel prints it (32-bit words in host
// byte order), then the port in hex.
std::optional<SocketEnd> socketEnd(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    SocketEnd end;
    end.addressLength = hex.size() / 2;
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) return std::nullopt;
        std::memcpy(end.address.data() + word * 4, &*value, 4);
    }
    const auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    end.port = *port;
    return end;
}

SocketEnd mapped(const SocketEnd& v4) {
    SocketEnd out;
    out.addressLength = 16;
    out.port = v4.port;
    out.address[10] = 0xFF;
    out.address[11] = 0xFF;
    std::memcpy(out.address.data() + 12, v4.address.data(), 4);
    return out;
}

bool sameAddress(const SocketEnd& a, const SocketEnd& b) {
    return a.addressLength == b.addressLength &&
           std::memcmp(a.address.data(), b.address.data(), a.addressLength) == 0;
}

// 2 for an exact match of both ends, 1 for a socket bound to the port on any
// address with no remote end, 0 for none.
int matchQuality(const SocketLine& line, const SocketEnd& local, const SocketEnd& remote) {
    if (line.local.port != local.port) return 0;
    if (sameAddress(line.local, local) && line.remote == remote) return 2;
    const bool anyLocal = line.local.isUnspecified() || sameAddress(line.local, local);
    if (anyLocal && line.remote.isUnspecified() && line.remote.port == 0) return 1;
    return 0;
}

}  // namespace

std::optional<std::uint64_t> startTimeOfStat(std::string_view stat) {
    // The command name sits in parentheses and may hold anything, ")" too:
    // the fields after it start after the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = fields(stat.substr(close + 1));
    // rest[0] is field 3 (the state); the start time is field 22.
    if (rest.size() < 20) return std::nullopt;
    std::string_view text = rest[19];
    while (!text.empty() && (text.back() == '\n')) text.remove_suffix(1);
    return number<std::uint64_t>(text);
}

std::optional<std::uint64_t> processStartTime(pid_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    const auto text = files::readFile(proc / std::to_string(pid) / "stat", kMaxStatBytes);
    if (!text) return std::nullopt;
    return startTimeOfStat(*text);
}

std::array<std::uint8_t, 32> ProcessToken::bytes() const {
    std::array<std::uint8_t, 32> out{};
    const auto p = static_cast<std::uint32_t>(pid);
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(p >> (8 * i));
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(startTime >> (8 * i));
    return out;
}

std::optional<ProcessToken> ProcessToken::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    for (std::size_t i = 12; i < 32; ++i)
        if (bytes[i] != 0) return std::nullopt;
    std::uint32_t p = 0;
    for (int i = 0; i < 4; ++i) p |= static_cast<std::uint32_t>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    std::uint64_t start = 0;
    for (int i = 0; i < 8; ++i) start |= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(4 + i)]) << (8 * i);
    if (p == 0 || p > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return ProcessToken{static_cast<pid_t>(p), start};
}

bool SocketEnd::isUnspecified() const {
    for (std::size_t i = 0; i < addressLength; ++i)
        if (address[i] != 0) return false;
    return true;
}

std::optional<SocketLine> parseSocketLine(std::string_view line) {
    const auto f = fields(line);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
    const auto local = socketEnd(f[1]);
    const auto remote = socketEnd(f[2]);
    const auto inode = number<std::uint64_t>(f[9]);
    if (!local || !remote || !inode || local->addressLength != remote->addressLength) return std::nullopt;
    return SocketLine{*local, *remote, *inode};
}

std::uint64_t socketInode(Transport transport, const SocketEnd& local, const SocketEnd& remote,
                          const std::filesystem::path& proc) {
    const std::string name = transport == Transport::tcp ? "tcp" : "udp";
    struct Table {
        std::string file;
        SocketEnd local, remote;
    };
    std::vector<Table> tables;
    if (local.addressLength == 4) {
        tables.push_back({name, local, remote});
        tables.push_back({name + "6", mapped(local), mapped(remote)});
    } else {
        tables.push_back({name + "6", local, remote});
    }
    std::uint64_t fallback = 0;
    for (const auto& table : tables) {
        const auto text = files::readFile(proc / "net" / table.file, kMaxNetTableBytes);
        if (!text) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto lf = rest.find('\n');
            const auto line = rest.substr(0, lf);
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
            const auto parsed = parseSocketLine(line);
            if (!parsed || parsed->inode == 0) continue;
            const int quality = matchQuality(*parsed, table.local, table.remote);
            if (quality == 2) return parsed->inode;
            if (quality == 1 && fallback == 0) fallback = parsed->inode;
        }
    }
    return fallback;
}

std::optional<pid_t> processHoldingSocket(std::uint64_t inode, const std::filesystem::path& proc) {
    if (inode == 0) return std::nullopt;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* all = ::opendir(proc.c_str());
    if (!all) return std::nullopt;
    std::optional<pid_t> found;
    while (!found) {
        const dirent* entry = ::readdir(all);
        if (!entry) break;
        const auto pid = number<pid_t>(entry->d_name);
        if (!pid || *pid <= 0) continue;
        const auto fdFolder = proc / entry->d_name / "fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof(target));
            if (n > 0 && static_cast<std::size_t>(n) == wanted.size() &&
                std::memcmp(target, wanted.data(), wanted.size()) == 0) {
                found = *pid;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(all);
    return found;
}

}  // namespace mirelane::procfs
