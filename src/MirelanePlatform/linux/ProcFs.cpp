#include "MirelanePlatform/linux/ProcFs.h"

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

}  // namespace mirelane::procfs
