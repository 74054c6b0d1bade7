#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// The parent's rule: what is blocked, allowed, time-limited or auto-closed, on
// what, when (an optional weekly window), until when, and whether it is on.
struct PolicyRule {
    enum class RuleType { app, domain, category, device };
    enum class RuleAction { block, allow, timeLimit, autoCloseRecreational };

    // A weekly window. Days are 1 Monday ... 7 Sunday; times are "HH:mm" local
    // time, compared as texts. An end earlier than the start runs past
    // midnight, its morning part counting for the day before.
    struct RuleSchedule {
        std::vector<std::int64_t> daysOfWeek;
        std::string startTime;  // first minute inside the window
        std::string endTime;    // first minute after the window

        // Whether the window holds `at`, in the machine's local time zone.
        bool isActive(Date at) const;
    };

    // The daily allowance; usedMinutes is changed in place by its holder.
    struct TimeLimit {
        std::int64_t dailyMinutes = 0;
        std::int64_t usedMinutes = 0;

        // dailyMinutes - usedMinutes, never below 0 (and never overflowing).
        std::int64_t remainingMinutes() const;
        bool isExhausted() const { return usedMinutes >= dailyMinutes; }
    };

    std::string id;
    RuleType type = RuleType::app;
    std::string target;
    RuleAction action = RuleAction::block;
    std::optional<RuleSchedule> schedule;
    std::optional<TimeLimit> timeLimit;
    Date createdAt{};
    std::optional<Date> expiresAt;
    // Exceptions of an allow on a category: app names and domains that stay blocked.
    std::optional<std::vector<std::string>> except;
    bool enabled = true;

    // Expired from the instant of expiresAt on; never without one.
    bool isExpired(Date now) const { return expiresAt && now >= *expiresAt; }
    bool isExpired(const Clock& clock = Clock::system()) const { return isExpired(clock.now()); }
};

template <>
struct ClosedSet<PolicyRule::RuleType> {
    using E = PolicyRule::RuleType;
    static constexpr std::string_view typeName = "RuleType";
    static constexpr std::array cases{std::pair{E::app, std::string_view("app")},
                                      std::pair{E::domain, std::string_view("domain")},
                                      std::pair{E::category, std::string_view("category")},
                                      std::pair{E::device, std::string_view("device")}};
};

template <>
struct ClosedSet<PolicyRule::RuleAction> {
    using E = PolicyRule::RuleAction;
    static constexpr std::string_view typeName = "RuleAction";
    static constexpr std::array cases{std::pair{E::block, std::string_view("block")},
                                      std::pair{E::allow, std::string_view("allow")},
                                      std::pair{E::timeLimit, std::string_view("timeLimit")},
                                      std::pair{E::autoCloseRecreational, std::string_view("autoCloseRecreational")}};
};

MIRELANE_DECLARE_CODABLE(PolicyRule::RuleSchedule);
MIRELANE_DECLARE_CODABLE(PolicyRule::TimeLimit);
MIRELANE_DECLARE_CODABLE(PolicyRule);

}  // namespace mirelane
