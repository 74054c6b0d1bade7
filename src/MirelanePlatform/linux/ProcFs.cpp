#include "MirelanePlatform/linux/ProcFs.h"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane::procfs {

namespace {

constexpr std::uint64_t kMaxStatBytes = 64 * 1024;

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

std::optional<pid_t> parentOfStat(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = fields(stat.substr(close + 1));
    // rest[0] is field 3 (the state); the parent is field 4.
    if (rest.size() < 2) return std::nullopt;
    return number<pid_t>(rest[1]);
}

std::optional<pid_t> parentProcess(pid_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    const auto text = files::readFile(proc / std::to_string(pid) / "stat", kMaxStatBytes);
    if (!text) return std::nullopt;
    return parentOfStat(*text);
}

std::optional<ExecutableId> executableOf(pid_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    struct stat st {};
    if (::stat((proc / std::to_string(pid) / "exe").c_str(), &st) != 0) return std::nullopt;
    return ExecutableId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<bool> sameTable(pid_t a, pid_t b) {
    constexpr int kKcmpFiles = 2;  // KCMP_FILES
    const long r = ::syscall(SYS_kcmp, a, b, kKcmpFiles, 0, 0);
    if (r < 0) return std::nullopt;
    return r == 0;
}

namespace {

void putLittleEndian(std::array<std::uint8_t, 32>& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t littleEndian(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

}  // namespace

std::array<std::uint8_t, 32> ProcessToken::bytes() const {
    std::array<std::uint8_t, 32> out{};
    putLittleEndian(out, 0, static_cast<std::uint32_t>(pid), 4);
    putLittleEndian(out, 4, startTime, 8);
    putLittleEndian(out, 12, program.inode, 8);
    putLittleEndian(out, 20, program.device, 8);
    return out;
}

std::optional<ProcessToken> ProcessToken::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    for (std::size_t i = 28; i < 32; ++i)
        if (bytes[i] != 0) return std::nullopt;
    const auto p = static_cast<std::uint32_t>(littleEndian(bytes, 0, 4));
    if (p == 0 || p > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return ProcessToken{static_cast<pid_t>(p), littleEndian(bytes, 4, 8),
                        ExecutableId{littleEndian(bytes, 20, 8), littleEndian(bytes, 12, 8)}};
}

}  // namespace mirelane::procfs
