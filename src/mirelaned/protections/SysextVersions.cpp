#include "mirelaned/protections/SysextVersions.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SysextProbe.h"

namespace mirelane {

namespace {

std::atomic<SysextVersions*> gProcessWide{nullptr};

// Info.plists and the extensions' state files are small; anything larger is
// not theirs.
constexpr std::uint64_t kMaxInfoPlistBytes = 4ull << 20;
constexpr std::uint64_t kMaxStateBytes = 1ull << 20;

using Plist = std::unique_ptr<void, void (*)(plist_t)>;

// The file decoded as a property list (XML or binary) whose root is a
// dictionary; none otherwise.
Plist readDictionary(const std::filesystem::path& file) {
    Plist none(nullptr, plist_free);
    const auto bytes = files::readFile(file, kMaxInfoPlistBytes);
    if (!bytes || bytes->empty()) return none;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    Plist owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return none;
    return owned;
}

std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::string();
    std::string out(value);
    std::free(value);
    return out;
}

std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    const auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// One line of `text` holds `first` and, after it, `second`.
bool lineHolds(std::string_view text, std::string_view first, std::string_view second) {
    while (!text.empty()) {
        const auto lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        if (const auto at = line.find(first); at != std::string_view::npos &&
                                             line.find(second, at + first.size()) != std::string_view::npos)
            return true;
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return false;
}

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

SysextVersions::SysextVersions(Dependencies deps)
    : extensions_(deps.extensions), probe_(deps.probe), opLog_(deps.opLog), timing_(deps.timing) {}

SysextVersions::~SysextVersions() {
    if (functionalRefreshTimer_) {
        functionalRefreshTimer_->cancel();
        refreshQueue_->sync([] {});  // a tick under way finishes first
    }
    refreshWorkers_.stop();
    SysextVersions* self = this;
    gProcessWide.compare_exchange_strong(self, nullptr);
}

SysextVersions* SysextVersions::processWide() { return gProcessWide.load(); }

void SysextVersions::setProcessWide(SysextVersions* versions) { gProcessWide.store(versions); }

void SysextVersions::diag(std::string_view text) const { diagLog(opLog_ ? *opLog_ : OpLog::shared(), text); }

bool SysextVersions::pause(std::chrono::milliseconds d) {
    return refreshWorkers_.pause(d);
}

// ---- Refresh.

void SysextVersions::startFunctionalVersionRefresh(std::chrono::milliseconds interval) {
    if (functionalRefreshTimer_) return;  // one timer for the instance's life
    refreshQueue_ = std::make_unique<SerialQueue>("local.mirelane.daemon.update.functional-refresh");
    functionalRefreshTimer_ =
        Timer::every(*refreshQueue_, std::chrono::milliseconds(0), interval, [this] { startRefresh(); });
}

void SysextVersions::startRefresh() {
    // Three unanswered requests per extension and the listing may take many
    // seconds: each refresh gets a thread of its own.
    refreshWorkers_.start([this] { refreshFunctionalVersions(); });
}

void SysextVersions::waitForRefreshes() {
    refreshWorkers_.waitForRunning();
}

void SysextVersions::refreshFunctionalVersions() {
    VersionMap result;
    bool missing = false;
    for (const auto& row : kSysextTable) {
        const std::string identifier(row.identifier);
        std::optional<std::vector<SysextProperties>> answer;
        std::string lastError;
        for (int attempt = 1; attempt <= 3 && !answer; ++attempt) {
            auto r = probe_.properties(identifier, timing_.probeTimeout);
            if (r) {
                answer = std::move(*r);
                break;
            }
            lastError = r.error().description;
            if (attempt < 3 && !pause(timing_.probePause)) return;  // shutting down
        }
        if (!answer) {
            diag("refreshFunctionalVersions: XPC for " + std::string(row.key) + " failed after 3 attempts (" +
                 lastError + ") \u2014 will try shellout fallback");
            missing = true;
            continue;
        }
        recordSysextState(row.key, *answer);
        // Whether an entry awaits approval does not matter: the enabled one
        // is what runs.
        const auto running = std::find_if(answer->begin(), answer->end(),
                                           [](const SysextProperties& p) { return p.enabled && !p.uninstalling; });
        std::optional<std::string> functional;
        if (running != answer->end() && running->bundlePath.starts_with('/'))
            functional = bundleFunctionalVersion(Paths::under(running->bundlePath));
        if (functional) {
            result[std::string(row.key)] = std::move(*functional);
        } else {
            missing = true;
        }
    }
    if (missing) {
        // The probe's answers win over the listing's.
        for (auto& [key, version] : runningSysextFunctionalVersionsViaShellout()) result.try_emplace(key, version);
    }
    mergeRunningFunctionalVersions(result);
}

SysextVersions::VersionMap SysextVersions::runningSysextFunctionalVersionsViaShellout() {
    VersionMap out;
    // A tool that cannot be started, or did not finish, says nothing.
    const auto listing = extensions_.listText(timing_.listingLimit);
    if (!listing) return out;
    for (const auto& row : kSysextTable) {
        // Both marks on the extension's own line: another extension's state
        // says nothing about this one.
        if (!lineHolds(*listing, std::string(row.identifier) + " (", "[activated enabled]")) continue;
        const auto folder = Paths::under("/Library/SystemExtensions");
        std::error_code ec;
        std::vector<std::string> entries;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path().filename().string());
        if (ec) {
            diag("runningSysextFunctionalVersionsViaShellout: contentsOfDirectory /Library/SystemExtensions failed for " +
                 std::string(row.key) + ": " + ec.message());
            continue;
        }
        std::sort(entries.begin(), entries.end());
        std::optional<std::filesystem::path> newest;
        std::filesystem::file_time_type newestTime{};
        for (const auto& entry : entries) {
            const auto plist = folder / entry / std::string(row.bundleFolder) / "Contents" / "Info.plist";
            const auto modified = modificationTime(plist);
            if (!modified) continue;
            if (!newest || *modified > newestTime) {
                newest = plist;
                newestTime = *modified;
            }
        }
        if (!newest) continue;
        const Plist dict = readDictionary(*newest);
        if (!dict) continue;
        if (auto functional = stringValue(dict.get(), "MLFunctionalVersion"))
            out[std::string(row.key)] = std::move(*functional);
    }
    return out;
}

std::optional<std::string> SysextVersions::bundleFunctionalVersion(const std::filesystem::path& bundle) {
    const Plist dict = readDictionary(bundle / "Contents" / "Info.plist");
    if (!dict) return std::nullopt;
    return stringValue(dict.get(), "MLFunctionalVersion");
}

std::string SysextVersions::describeSysextProperties(const SysextProperties& p) {
    return "v=" + p.shortVersion + "/" + p.version + " enabled=" + boolText(p.enabled) +
           " awaitingApproval=" + boolText(p.awaitingApproval) + " uninstalling=" + boolText(p.uninstalling);
}

void SysextVersions::recordSysextState(std::string_view key, const std::vector<SysextProperties>& list) {
    std::string state;
    for (const auto& p : list) state += (state.empty() ? "" : " | ") + describeSysextProperties(p);
    if (list.empty()) state = "no registered entries";
    {
        std::lock_guard lock(functionalVersionsLock_);
        auto& last = lastLoggedSysextState_[std::string(key)];
        if (last == state) return;
        last = state;
    }
    diag("sysext-state " + std::string(key) + ": " + state);
}

void SysextVersions::mergeRunningFunctionalVersions(const VersionMap& result) {
    std::lock_guard lock(functionalVersionsLock_);
    for (const auto& [key, version] : result) runningFunctionalVersions_[key] = version;
}

SysextVersions::VersionMap SysextVersions::runningFunctionalVersions() const {
    std::lock_guard lock(functionalVersionsLock_);
    return runningFunctionalVersions_;
}

// ---- Comparisons.

std::map<std::string, SysextVersions::BundledInfo> SysextVersions::readBundledSysextVersions() const {
    std::map<std::string, BundledInfo> out;
    const auto folder = extensions_.hostAppBundle() / "Contents" / "Library" / "SystemExtensions";
    for (const auto& row : kSysextTable) {
        const Plist dict = readDictionary(folder / std::string(row.bundleFolder) / "Contents" / "Info.plist");
        if (!dict || plist_dict_get_size(dict.get()) == 0) continue;
        const auto version = stringValue(dict.get(), "CFBundleVersion");
        if (!version || version->empty()) continue;
        const auto build = parseInteger(*version);
        if (!build) continue;
        out[std::string(row.key)] = BundledInfo{*build, stringValue(dict.get(), "MLFunctionalVersion")};
    }
    return out;
}

bool SysextVersions::sysextsLagBundle() const {
    const BuildMap runningBuilds = readRunningSysextBuilds();
    const VersionMap functional = runningFunctionalVersions();
    for (const auto& [key, bundled] : readBundledSysextVersions()) {
        const auto running = functional.find(key);
        if (bundled.functional && running != functional.end()) {
            // The functional version decides alone: a rebuilt extension that
            // does the same is no reason to ask for approval.
            if (running->second != *bundled.functional) return true;
            continue;
        }
        const auto build = runningBuilds.find(key);
        if (build != runningBuilds.end() && build->second < bundled.build) return true;
    }
    return false;
}

bool SysextVersions::isSysextApprovalPending() {
    std::error_code ec;
    if (std::filesystem::exists(confirmedFlagPath(), ec) && !sysextsLagBundle()) {
        setSysextApprovalConfirmedFlag(false);
        diag("sysext approval confirmed flag cleared \u2014 sysexts caught up");
        return false;
    }
    return std::filesystem::exists(confirmedFlagPath(), ec);
}

// ---- Readers without state.

SysextVersions::BuildMap SysextVersions::readRunningSysextBuilds() {
    BuildMap out;
    for (const auto& row : kSysextTable) {
        const auto text = files::readFile(Paths::appSupport() / std::string(row.stateFile), kMaxStateBytes);
        if (!text) continue;
        const auto state = nlohmann::json::parse(*text, nullptr, false);
        if (!state.is_object()) continue;
        const auto build = state.find("build");
        if (build == state.end() || !build->is_string()) continue;
        // "1.0.1/421": the build is the last piece.
        const auto& buildText = build->get_ref<const std::string&>();
        const auto pieces = nonEmptyPieces(buildText, '/');
        if (pieces.empty()) continue;
        if (const auto n = parseInteger(pieces.back())) out[std::string(row.key)] = *n;
    }
    return out;
}

SysextVersions::BuildMap SysextVersions::expectedSysextBuilds(const AvailableUpdate& manifest) {
    BuildMap out;
    if (manifest.sysextBuilds) {
        for (const auto& [key, text] : *manifest.sysextBuilds)
            if (const auto n = parseInteger(text)) out[key] = *n;
        return out;
    }
    if (manifest.sysextBuild && !manifest.sysextBuild->empty()) {
        if (const auto n = parseInteger(*manifest.sysextBuild))
            for (const auto& row : kSysextTable) out[std::string(row.key)] = *n;
    }
    return out;
}

std::filesystem::path SysextVersions::confirmedFlagPath() {
    return Paths::appSupport() / "sysext-approval-confirmed.flag";
}

void SysextVersions::setSysextApprovalConfirmedFlag(bool set) {
    if (!set) {
        std::error_code ec;
        std::filesystem::remove(confirmedFlagPath(), ec);
        return;
    }
    if (!files::makeDirectories(Paths::appSupport())) return;
    (void)files::writeFileAtomically(confirmedFlagPath(), "", 0600);
}

std::optional<std::int64_t> SysextVersions::parseInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a "-" but not a "+".
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;  // beyond 64 bits
    return value;
}

std::optional<int> SysextVersions::compareDottedVersions(std::string_view a, std::string_view b) {
    auto numbers = [](std::string_view text) -> std::optional<std::vector<std::int64_t>> {
        std::vector<std::int64_t> out;
        for (const auto piece : nonEmptyPieces(text, '.')) {
            const auto n = parseInteger(piece);
            if (!n) return std::nullopt;
            out.push_back(*n);
        }
        return out;
    };
    const auto x = numbers(a);
    const auto y = numbers(b);
    if (!x || !y) return std::nullopt;
    for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
        const std::int64_t p = i < x->size() ? (*x)[i] : 0;
        const std::int64_t q = i < y->size() ? (*y)[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

}  // namespace mirelane
