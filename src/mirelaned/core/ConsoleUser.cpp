#include "mirelaned/core/ConsoleUser.h"

#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

std::optional<uid_t> consoleUserUID(const ConsoleSession& console) {
    auto owner = console.consoleOwner();
    if (!owner || owner->uid == 0) return std::nullopt;
    return owner->uid;
}

std::optional<std::string> consoleUserName(const ConsoleSession& console) {
    auto owner = console.consoleOwner();
    if (!owner || owner->uid == 0) return std::nullopt;
    if (owner->name && !owner->name->empty()) return owner->name;
    return Paths::userName(owner->uid);
}

std::optional<std::string> trackedConsoleUser(const ConsoleSession& console,
                                              const std::optional<std::string>& kidAccountUsername,
                                              const std::optional<uid_t>& kidAccountUID) {
    if (kidAccountUsername && !kidAccountUsername->empty()) {
        const auto consoleUID = consoleUserUID(console);
        if (consoleUID == kidAccountUID) return kidAccountUsername;
        return std::nullopt;
    }
    return consoleUserName(console);
}

}  // namespace mirelane
