#include "Mirelane/viewmodels/dashboard/ActivityTabs.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"
#include "MirelanePlatform/AppNames.h"

namespace mirelane {

namespace {

using Category = EventReader::Category;
using Counted = EventReader::CountedEvent;

bool isPrivacyKind(std::string_view kind) {
    return kind == "block" || kind == "drop" || kind == "tamper" || kind == "repair" || kind == "repair_failed" ||
           kind == "detected";
}

std::string fromUnicode(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// ---- Events tab

namespace eventstab {

std::vector<Counted> filteredEvents(const std::vector<Counted>& recent, std::optional<Category> category,
                                    bool privacyMode) {
    std::vector<Counted> kept;
    for (const auto& entry : recent) {
        if (category && EventReader::category(entry.event.cat) != *category) continue;
        if (privacyMode && !isPrivacyKind(entry.event.kind)) continue;
        kept.push_back(entry);
    }
    return kept;
}

std::string title(std::optional<Category> category) {
    if (!category) return "All Events";
    switch (*category) {
    case Category::contentFilter: return "Content Filter";
    case Category::safeSearch: return "SafeSearch";
    case Category::gameBlocking: return "Game Blocking";
    case Category::browserLockdown: return "Browser Lockdown";
    case Category::familyDNS: return "Family DNS";
    case Category::appLaunchBlocking: return "App Launch Blocking";
    case Category::tamper: return "Tamper Protection";
    }
    return "All Events";
}

std::string shownText(std::size_t count) { return std::to_string(count) + " shown"; }

std::string rowTitle(const MirelaneEvent& event) {
    if (event.target && !event.target->empty()) {
        const std::string& target = *event.target;
        const auto app = target.find(".app/");
        if (target.front() == '/' && app != std::string::npos) {
            const std::string bundlePath = target.substr(0, app);
            return bundlePath.substr(bundlePath.rfind('/') + 1);
        }
        return target;
    }
    if (event.app && !event.app->empty()) return *event.app;
    return categoryLabelName(event.cat);
}

std::string kindWords(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"block", "Blocked"},          {"drop", "Blocked"},        {"repair", "Repaired"},
        {"repair_failed", "Repair failed"}, {"tamper", "Tampering stopped"}, {"detected", "Detected"},
        {"status", "Status"},          {"enforce", "Enforced"},    {"active", "Active"},
    };
    for (const auto& [known, words] : kWords)
        if (known == kind) return std::string(words);
    return plainWords(kind);
}

std::string rowSubtitle(const MirelaneEvent& event) {
    const auto labels = categoryLabels(event);
    const std::set<std::string> labelSet(labels.begin(), labels.end());
    const bool blocked = event.kind == "block" || event.kind == "drop";
    const bool onBlocklistOnly = labelSet == std::set<std::string>{"blocklist"};
    std::string text = kindWords(event.kind) + " \u00b7 " +
                       (blocked && onBlocklistOnly ? std::string("on the blocklist") : categoryLabelWords(labelSet));
    if (event.detail && !event.detail->empty()) {
        // The filter's detail repeats the host and the categories
        // ("<host> — socialmedia, messaging"); only a detail that says more is shown.
        std::string detail = *event.detail;
        if (event.target) {
            const std::string prefix = *event.target + " \u2014 ";
            if (detail.starts_with(prefix)) detail = detail.substr(prefix.size());
        }
        std::set<std::string> named;
        for (std::size_t at = 0; at <= detail.size();) {
            const auto comma = std::min(detail.find(", ", at), detail.size());
            named.insert(categoryLabelName(detail.substr(at, comma - at)));
            at = comma + 2;
        }
        std::set<std::string> ours;
        for (const auto& label : labelSet) ours.insert(categoryLabelName(label));
        const bool repeats = std::includes(ours.begin(), ours.end(), named.begin(), named.end());
        if (!detail.empty() && !repeats) text += " \u00b7 " + detail;
    }
    // Not the system's own: a program on this computer posted it.
    if (event.via) text = "Posted by a local program \u00b7 " + text;
    return text;
}

std::string rowIconName(std::string_view cat) {
    if (cat == "browser") return "globe";
    if (cat == "launch") return "lock.app.dashed";
    if (cat == "dns") return "network.badge.shield.half.filled";
    if (cat == "vpn") return "antenna.radiowaves.left.and.right.slash";
    if (cat == "prefs" || cat == "tamper") return "exclamationmark.shield";
    if (cat == "games") return "gamecontroller";
    if (cat == "safesearch") return "magnifyingglass";
    return "network";
}

ActivityTint rowTint(std::string_view kind) {
    if (kind == "block" || kind == "drop" || kind == "tamper") return ActivityTint::orange;
    if (kind == "repair") return ActivityTint::green;
    if (kind == "repair_failed") return ActivityTint::red;
    if (kind == "status" || kind == "enforce" || kind == "active") return ActivityTint::secondary;
    return ActivityTint::accent;
}

std::optional<std::string> countBadge(std::int64_t count) {
    if (count < 2) return std::nullopt;
    return "×" + std::to_string(count);
}

}  // namespace eventstab

std::string capitalizedWords(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    unicode.toTitle(nullptr, icu::Locale::getRoot());
    return fromUnicode(unicode);
}

std::string relativeAge(Date when, Date now) {
    using namespace std::chrono;
    const double seconds = duration<double>(when - now).count();
    const double magnitude = std::fabs(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double amount = seconds;
    // The largest unit that fits, as the platform's formatter picks it.
    const std::pair<double, URelativeDateTimeUnit> units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE}};
    for (const auto& [size, candidate] : units) {
        if (magnitude >= size) {
            unit = candidate;
            amount = std::trunc(seconds / size);
            break;
        }
    }
    if (unit == UDAT_REL_UNIT_SECOND) amount = std::trunc(seconds);
    // Made once per thread: a list formats up to 60 ages at each drawing.
    thread_local UErrorCode made = U_ZERO_ERROR;
    thread_local icu::RelativeDateTimeFormatter formatter(icu::Locale::getUS(), nullptr, UDAT_STYLE_SHORT,
                                                          UDISPCTX_CAPITALIZATION_NONE, made);
    if (U_FAILURE(made)) return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    // A negative zero would read "0 sec. ago".
    formatter.formatNumeric(amount == 0 ? 0.0 : amount, unit, out, status);
    if (U_FAILURE(status)) return {};
    return fromUnicode(out);
}

// ---- Screen Time tab

namespace screentime {

std::string minutesLabel(std::int64_t minutes) { return std::to_string(minutes) + "m"; }
std::string totalToday(std::int64_t minutes) { return std::to_string(minutes) + " min today"; }

}  // namespace screentime

std::optional<double> usageBarWidth(std::int64_t value, std::int64_t scale, double slotWidth) {
    if (scale <= 0) return std::nullopt;
    const double width = static_cast<double>(value) * slotWidth / static_cast<double>(scale);
    return std::clamp(width, 0.0, slotWidth);
}

std::optional<std::filesystem::path> appIconFile(std::string_view bundleID, const AppNames* appNames) {
    if (!appNames) return std::nullopt;
    auto application = appNames->application(std::string(bundleID));
    if (!application) return std::nullopt;
    return application->path;
}

// ---- Web tab

namespace webtab {

std::string emptyText(std::string_view window) {
    if (window == "5m") return "Nothing in the last 5 minutes";
    if (window == "today") return "No web activity recorded today yet";
    return "Nothing in the last 30 minutes";
}

std::string sitesText(std::size_t count) { return std::to_string(count) + (count == 1 ? " site" : " sites"); }
std::string requestsText(std::int64_t count) { return std::to_string(count) + " requests"; }
std::string errorText(std::string_view error) { return "Couldn't read web activity: " + std::string(error); }

std::vector<BlockedDomainRow> blockedDomainRows(const std::vector<Counted>& recent) {
    std::map<std::string, BlockedDomainRow> rows;
    for (const auto& entry : recent) {
        const MirelaneEvent& event = entry.event;
        const Category category = EventReader::category(event.cat);
        if (category != Category::contentFilter && category != Category::gameBlocking &&
            category != Category::familyDNS) {
            continue;
        }
        if (event.kind != "block" && event.kind != "drop") continue;
        if (!event.target || event.target->empty() || event.via) continue;
        const auto labels = categoryLabels(event);
        auto [it, added] = rows.try_emplace(*event.target);
        BlockedDomainRow& row = it->second;
        if (added) {
            row.domain = *event.target;
            row.lastBlocked = event.timestamp();
        } else if (event.timestamp() > row.lastBlocked) {
            row.lastBlocked = event.timestamp();
        }
        row.count += entry.count;
        row.categories.insert(labels.begin(), labels.end());
    }
    std::vector<BlockedDomainRow> sorted;
    sorted.reserve(rows.size());
    for (auto& [domain, row] : rows) sorted.push_back(std::move(row));
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    return sorted;
}

std::string blockedHeader(const std::vector<BlockedDomainRow>& rows) {
    std::int64_t attempts = 0;
    for (const auto& row : rows) attempts += row.count;
    return std::to_string(rows.size()) + " unique · " + std::to_string(attempts) + " attempts";
}

std::string blockedIconName(const BlockedDomainRow& row) {
    return row.categories.count("gaming") ? "gamecontroller" : "xmark.octagon";
}

std::string blockedSubtitle(const BlockedDomainRow& row, Date now) {
    return categoryLabelWords(row.categories) + " · last " + relativeAge(row.lastBlocked, now);
}

struct WebActivityList::Impl : std::enable_shared_from_this<Impl> {
    DaemonClient* client = nullptr;
    Fetch fetch;
    std::string window = kStartWindow;
    Entries entries;
    std::optional<std::string> lastError;
    std::shared_ptr<ExecutorTimer> timer;
    std::uint64_t started = 0;  // refreshes started so far
    std::uint64_t applied = 0;  // the sequence number of the last outcome applied
    std::vector<std::function<void()>> observers;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }

    void refresh() {
        const std::uint64_t sequence = ++started;
        const std::string asked = window;
        std::weak_ptr<Impl> weak = weak_from_this();
        fetch(asked, [weak, sequence, asked](std::expected<Entries, std::string> outcome) {
            auto self = weak.lock();
            if (!self) return;
            // Stale: the window changed meanwhile, or a later refresh landed first.
            if (asked != self->window || sequence < self->applied) return;
            self->applied = sequence;
            if (outcome) {
                self->entries = std::move(*outcome);
                self->lastError.reset();
            } else {
                self->lastError = outcome.error();
            }
            self->notify();
        });
    }
};

WebActivityList::WebActivityList(DaemonClient& client, Fetch fetch) : impl_(std::make_shared<Impl>()) {
    impl_->client = &client;
    if (fetch) {
        impl_->fetch = std::move(fetch);
    } else {
        DaemonClient* c = &client;
        impl_->fetch = [c](std::string window, std::function<void(std::expected<Entries, std::string>)> done) {
            c->fetchWebActivity(std::move(window), [done](DaemonClient::Result<WebActivityResponse> reply) {
                if (!reply) return done(std::unexpected(reply.error().localizedDescription()));
                done(std::move(reply->entries));
            });
        };
    }
}

WebActivityList::~WebActivityList() {
    if (impl_->timer) impl_->timer->cancel();
}

const std::string& WebActivityList::window() const { return impl_->window; }
const WebActivityList::Entries& WebActivityList::entries() const { return impl_->entries; }
const std::optional<std::string>& WebActivityList::lastError() const { return impl_->lastError; }
bool WebActivityList::timerRunning() const { return impl_->timer != nullptr; }
void WebActivityList::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

void WebActivityList::setPresence(bool onScreen, bool privacyMode) {
    Impl& m = *impl_;
    const bool shown = onScreen && !privacyMode;
    if (shown == (m.timer != nullptr)) return;
    if (m.timer) {
        m.timer->cancel();
        m.timer.reset();
    }
    if (!shown) return;
    m.refresh();
    std::weak_ptr<Impl> weak = impl_;
    m.timer = ExecutorTimer::every(m.client->executor(), kRefreshInterval, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void WebActivityList::setWindow(std::string window) {
    if (window == impl_->window) return;
    impl_->window = std::move(window);
    impl_->notify();
    impl_->refresh();
}

void WebActivityList::refresh() { impl_->refresh(); }

}  // namespace webtab

}  // namespace mirelane
