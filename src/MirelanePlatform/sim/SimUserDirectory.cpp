#include "MirelanePlatform/sim/SimUserDirectory.h"

#include <charconv>
#include <limits>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

// A sandbox's account list is small; anything larger is not one.
constexpr std::uint64_t kMaxDatabaseBytes = 4ull << 20;

template <class T>
std::optional<T> decimalId(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

}  // namespace

std::filesystem::path SimUserDirectory::databasePath() { return Paths::under("/etc/passwd"); }

std::vector<UserAccount> SimUserDirectory::parse(std::string_view text) {
    std::vector<UserAccount> accounts;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string_view> fields;
        for (std::size_t from = 0;;) {
            const auto colon = line.find(':', from);
            fields.push_back(line.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
            if (colon == std::string_view::npos) break;
            from = colon + 1;
        }
        if (fields.size() != 7 || fields[0].empty()) continue;
        const auto uid = decimalId<uid_t>(fields[2]);
        const auto gid = decimalId<gid_t>(fields[3]);
        if (!uid || !gid) continue;
        accounts.push_back({std::string(fields[0]), *uid, *gid, std::string(fields[5])});
    }
    return accounts;
}

std::vector<UserAccount> SimUserDirectory::allUsers() const {
    auto text = files::readFile(databasePath(), kMaxDatabaseBytes);
    if (!text) return {};
    return parse(*text);
}

std::optional<UserAccount> SimUserDirectory::byName(std::string_view name) const {
    for (auto& account : allUsers())
        if (account.name == name) return account;
    return std::nullopt;
}

std::optional<UserAccount> SimUserDirectory::byUid(uid_t uid) const {
    for (auto& account : allUsers())
        if (account.uid == uid) return account;
    return std::nullopt;
}

std::filesystem::path SimUserDirectory::homeFolder(const UserAccount& account) const {
    return Paths::under("/Users") / account.name;
}

}  // namespace mirelane
