#include "mirelaned/core/ConsoleUser.h"

#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/UserDirectory.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

std::optional<uid_t> consoleUserUID(const ConsoleSession& console) {
    auto owner = console.consoleOwner();
    if (!owner || owner->uid == 0) return std::nullopt;
    return owner->uid;
}

std::optional<std::string> consoleUserName(const ConsoleSession& console, const UserDirectory* users) {
    auto owner = console.consoleOwner();
    if (!owner || owner->uid == 0) return std::nullopt;
    if (users) {
        auto account = users->byUid(owner->uid);
        if (!account || account->name.empty()) return std::nullopt;
        return std::move(account->name);
    }
    if (owner->name && !owner->name->empty()) return owner->name;
    return Paths::userName(owner->uid);
}

std::optional<std::string> trackedConsoleUser(const ConsoleSession& console,
                                              const std::optional<std::string>& kidAccountUsername,
                                              const std::optional<uid_t>& kidAccountUID,
                                              const UserDirectory* users) {
    if (kidAccountUsername && !kidAccountUsername->empty()) {
        const auto consoleUID = consoleUserUID(console);
        if (consoleUID == kidAccountUID) return kidAccountUsername;
        return std::nullopt;
    }
    return consoleUserName(console, users);
}

}  // namespace mirelane
