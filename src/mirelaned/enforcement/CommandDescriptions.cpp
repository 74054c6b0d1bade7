#include "mirelaned/enforcement/CommandDescriptions.h"

#include "MirelaneApple/commands/MLCommand.h"

namespace mirelane {

namespace {

using Case = MLCommand::Case;
using Description = std::pair<std::string, std::string>;

std::string budgetText(std::int64_t minutes) {
    if (minutes < 60) return std::to_string(minutes) + "m";
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes - 60 * hours;
    if (rest == 0) return std::to_string(hours) + "h";
    return std::to_string(hours) + "h " + std::to_string(rest) + "m";
}

std::string limitTarget(const std::optional<std::string>& appName, const std::optional<std::string>& category) {
    if (appName) return *appName;
    if (category) return *category;
    return "unknown";
}

}  // namespace

std::string durationSuffix(std::optional<std::int64_t> minutes) {
    if (!minutes || *minutes <= 0) return {};
    if (*minutes % 60 == 0) return " for " + std::to_string(*minutes / 60) + " hr (auto-reverts)";
    return " for " + std::to_string(*minutes) + " min (auto-reverts)";
}

std::optional<Description> describeCommand(const MLCommand& command) {
    switch (command.kind()) {
        case Case::blockApp:
            return Description{"block_app", "Blocked " + command.get<Case::blockApp>()->appName + "."};
        case Case::unblockApp: {
            const auto& p = *command.get<Case::unblockApp>();
            return Description{"unblock_app", "Allowed " + p.appName + durationSuffix(p.durationMinutes) + "."};
        }
        case Case::blockDomain:
            return Description{"block_domain", "Blocked " + command.get<Case::blockDomain>()->domain + "."};
        case Case::unblockDomain: {
            const auto& p = *command.get<Case::unblockDomain>();
            return Description{"unblock_domain", "Unblocked " + p.domain + durationSuffix(p.durationMinutes) + "."};
        }
        case Case::setTimeLimit: {
            const auto& p = *command.get<Case::setTimeLimit>();
            return Description{"set_time_limit", "Set " + std::to_string(p.dailyMinutes) + "-min daily limit on " +
                                                     limitTarget(p.appName, p.category) + "."};
        }
        case Case::removeTimeLimit: {
            const auto& p = *command.get<Case::removeTimeLimit>();
            return Description{"remove_time_limit", "Removed time limit on " + limitTarget(p.appName, p.category) + "."};
        }
        case Case::setSchedule:
            return Description{"set_schedule", "Set schedule \"" + command.get<Case::setSchedule>()->name + "\"."};
        case Case::removeSchedule:
            return Description{"remove_schedule",
                               "Removed schedule \"" + command.get<Case::removeSchedule>()->name + "\"."};
        case Case::getReport:
        case Case::listApps:
        case Case::closeTab:
            return std::nullopt;
        case Case::blockCategory:
            return Description{"block_category",
                               "Blocked category: " + command.get<Case::blockCategory>()->category + "."};
        case Case::unblockCategory:
            return Description{"unblock_category",
                               "Unblocked category: " + command.get<Case::unblockCategory>()->category + "."};
        case Case::competitionMode: {
            const auto& p = *command.get<Case::competitionMode>();
            if (!p.enabled) return Description{"competition_mode", "Competition Mode ended -- all protections restored."};
            const std::int64_t hours = p.durationMinutes ? *p.durationMinutes / 60 : 6;
            return Description{"competition_mode",
                               "Competition Mode started on the kid's Mac for " + std::to_string(hours) +
                                   " hours. Content filter + app-launch blocking paused. SafeSearch, Family DNS, and "
                                   "tamper protection stay on. If rearm needs admin approval on the Mac, the kid's "
                                   "Mac will prompt for it."};
        }
        case Case::syncPolicy:
            return Description{"sync_policy", "Policy synced."};
        case Case::setScreenTimeBudget:
            return Description{"set_screen_time_budget",
                               "Set a " + budgetText(command.get<Case::setScreenTimeBudget>()->dailyMinutes) +
                                   " daily screen-time budget. The Mac locks down when it's used up."};
        case Case::clearScreenTimeBudget:
            return Description{"clear_screen_time_budget", "Removed the daily screen-time budget."};
        case Case::setDowntime: {
            const auto& p = *command.get<Case::setDowntime>();
            return Description{"set_downtime", "Set downtime " + p.startTime + "\u2013" + p.endTime +
                                                   ". The Mac locks down during that window."};
        }
        case Case::clearDowntime:
            return Description{"clear_downtime", "Removed the downtime window."};
        case Case::grantScreenTimeMinutes:
            return Description{"grant_screen_time_minutes",
                               "Added " + std::to_string(command.get<Case::grantScreenTimeMinutes>()->minutes) +
                                   " min to today's screen time."};
        case Case::autoCloseRecreational: {
            const std::string& host = command.get<Case::autoCloseRecreational>()->host;
            return Description{"auto_close_recreational",
                               "Auto-closing the games on " + host + " \u2014 the coding editor stays open. Say \"stop "
                                   "auto-closing " + host + "\" to turn it off."};
        }
        case Case::removeAutoCloseRecreational:
            return Description{"remove_auto_close_recreational",
                               "Stopped auto-closing " + command.get<Case::removeAutoCloseRecreational>()->host +
                                   " \u2014 back to just keeping an eye on it."};
    }
    return Description{"sync_policy", "Policy synced."};
}

}  // namespace mirelane
