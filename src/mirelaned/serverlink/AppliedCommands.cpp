#include "mirelaned/serverlink/AppliedCommands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

constexpr mode_t kFileMode = 0600;
// kCapacity entries of about 60 bytes each; anything much larger is not ours.
constexpr std::uint64_t kMaxFileBytes = 1u << 20;

std::string digestOf(const std::string& id) {
    const auto digest = crypto::sha256(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    return crypto::hex(crypto::ByteView(digest.data(), 16));
}

}  // namespace

AppliedCommands::AppliedCommands(const Clock* clock, OpLog* opLog, std::filesystem::path file, std::size_t capacity)
    : clock_(clock ? *clock : Clock::system()), opLog_(opLog), file_(std::move(file)), capacity_(capacity) {}

std::filesystem::path AppliedCommands::defaultPath() { return Paths::dbDir() / "applied-commands.json"; }

void AppliedCommands::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    auto text = files::readFile(file_, kMaxFileBytes);
    if (!text) return;  // none yet: nothing applied
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    const auto list = doc.is_object() ? doc.find("commands") : doc.end();
    if (!doc.is_object() || list == doc.end() || !list->is_array()) {
        diagLog(opLog_ ? *opLog_ : OpLog::shared(), "AppliedCommands: applied-commands.json unreadable, starting empty");
        return;
    }
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        const auto id = item.find("id");
        const auto at = item.find("appliedAt");
        if (id == item.end() || !id->is_string() || at == item.end() || !at->is_number_integer()) continue;
        entries_.push_back({id->get<std::string>(), at->get<std::int64_t>()});
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.appliedAt < b.appliedAt; });
    while (entries_.size() > capacity_) entries_.pop_front();
}

void AppliedCommands::prune(std::int64_t now) {
    const std::int64_t oldest = now - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
    while (!entries_.empty() && entries_.front().appliedAt < oldest) entries_.pop_front();
}

void AppliedCommands::save() {
    nlohmann::json list = nlohmann::json::array();
    for (const Entry& e : entries_) list.push_back({{"id", e.digest}, {"appliedAt", e.appliedAt}});
    const std::string text = nlohmann::json{{"commands", std::move(list)}}.dump();
    (void)files::makeDirectories(file_.parent_path());
    if (auto written = files::writeFileAtomically(file_, text, kFileMode); !written)
        diagLog(opLog_ ? *opLog_ : OpLog::shared(),
                "AppliedCommands: could not save applied-commands.json: " + written.error().message());
}

bool AppliedCommands::contains(const std::string& id) {
    const std::string digest = digestOf(id);
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; });
}

void AppliedCommands::record(const std::string& id) {
    const std::string digest = digestOf(id);
    const std::int64_t now = toUnixSecondsFloor(clock_.now());
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(now);
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; })) return;
    // A clock set back keeps the list in order of recording.
    entries_.push_back({digest, std::max(now, entries_.empty() ? now : entries_.back().appliedAt)});
    while (entries_.size() > capacity_) entries_.pop_front();
    save();
}

std::size_t AppliedCommands::size() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    return entries_.size();
}

}  // namespace mirelane
