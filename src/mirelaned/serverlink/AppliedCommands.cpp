#include "mirelaned/serverlink/AppliedCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

constexpr mode_t kFileMode = 0600;

std::array<std::uint8_t, 16> digestOf(const std::string& id) {
    const auto digest =
        crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    std::array<std::uint8_t, 16> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

// One line of the file: {"id":"<32 hex digits>","appliedAt":<Unix seconds>}.
std::string lineOf(const std::array<std::uint8_t, 16>& digest, std::int64_t appliedAt) {
    return nlohmann::json{{"id", crypto::hex(crypto::ByteView(digest.data(), digest.size()))}, {"appliedAt", appliedAt}}
               .dump() +
           "\n";
}

std::optional<std::array<std::uint8_t, 16>> digestFromHex(const std::string& text) {
    if (text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) return std::nullopt;
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] * 16 + v);
    }
    return out;
}

}  // namespace

std::size_t AppliedCommands::DigestHash::operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // already a hash
    return h;
}

AppliedCommands::AppliedCommands(const Clock* clock, OpLog* opLog, std::filesystem::path file,
                                 std::uint64_t maxFileBytes)
    : clock_(clock ? *clock : Clock::system()), opLog_(opLog), file_(std::move(file)), maxFileBytes_(maxFileBytes) {}

std::filesystem::path AppliedCommands::defaultPath() { return Paths::dbDir() / "applied-commands.jsonl"; }

std::filesystem::path AppliedCommands::legacyPath() { return Paths::dbDir() / "applied-commands.json"; }

void AppliedCommands::diag(const std::string& text) { diagLog(opLog_ ? *opLog_ : OpLog::shared(), text); }

void AppliedCommands::add(const Digest& digest, std::int64_t appliedAt) {
    if (!known_.insert(digest).second) return;
    entries_.push_back({digest, appliedAt});
}

void AppliedCommands::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    std::vector<Entry> read;
    auto take = [&read](const nlohmann::json& item) {
        if (!item.is_object()) return;
        const auto id = item.find("id");
        const auto at = item.find("appliedAt");
        if (id == item.end() || !id->is_string() || at == item.end() || !at->is_number_integer()) return;
        if (const auto digest = digestFromHex(id->get<std::string>())) read.push_back({*digest, at->get<std::int64_t>()});
    };
    bool unreadable = false;
    // What earlier versions kept, once.
    const bool legacy = std::filesystem::exists(legacyPath()) && file_ == defaultPath();
    if (legacy) {
        if (auto text = files::readFile(legacyPath(), maxFileBytes_)) {
            const auto doc = nlohmann::json::parse(*text, nullptr, false);
            const auto list = doc.is_object() ? doc.find("commands") : doc.end();
            if (doc.is_object() && list != doc.end() && list->is_array()) {
                for (const auto& item : *list) take(item);
            } else {
                unreadable = true;
            }
        }
    }
    // Twice the bound: a file written to its bound and then appended to once
    // more, before a compaction, is still ours.
    if (auto text = files::readFile(file_, 2 * maxFileBytes_)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.empty()) continue;
            const auto item = nlohmann::json::parse(line, nullptr, false);
            if (item.is_discarded()) unreadable = true;
            else take(item);
        }
    } else if (std::filesystem::exists(file_)) {
        unreadable = true;
    }
    if (unreadable) diag("AppliedCommands: applied-commands.jsonl unreadable in part, keeping what could be read");
    std::stable_sort(read.begin(), read.end(), [](const Entry& a, const Entry& b) { return a.appliedAt < b.appliedAt; });
    for (const Entry& e : read) add(e.digest, e.appliedAt);
    prune(toUnixSecondsFloor(clock_.now()));
    // Written afresh: expired, repeated and broken lines go, and so does the
    // legacy document.
    if (legacy || std::filesystem::exists(file_)) compact();
    if (legacy) {
        std::error_code ec;
        std::filesystem::remove(legacyPath(), ec);
    }
}

void AppliedCommands::prune(std::int64_t now) {
    const std::int64_t oldest = now - std::chrono::duration_cast<std::chrono::seconds>(kKeepFor).count();
    while (!entries_.empty() && entries_.front().appliedAt < oldest) {
        known_.erase(entries_.front().digest);
        entries_.pop_front();
    }
}

void AppliedCommands::compact() {
    std::string text;
    for (const Entry& e : entries_) text += lineOf(e.digest, e.appliedAt);
    (void)files::makeDirectories(file_.parent_path());
    if (auto written = files::writeFileAtomically(file_, text, kFileMode); !written) {
        diag("AppliedCommands: could not save applied-commands.jsonl: " + written.error().message());
        return;
    }
    fileBytes_ = text.size();
}

void AppliedCommands::append(const Entry& entry) {
    const std::string line = lineOf(entry.digest, entry.appliedAt);
    (void)files::makeDirectories(file_.parent_path());
    files::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd) {
        diag("AppliedCommands: could not save applied-commands.jsonl: " + std::string(std::strerror(errno)));
        return;
    }
    if (auto written = files::writeAll(fd.get(), line); !written) {
        diag("AppliedCommands: could not save applied-commands.jsonl: " + written.error().message());
        return;
    }
    fileBytes_ += line.size();
}

bool AppliedCommands::contains(const std::string& id) {
    const Digest digest = digestOf(id);
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    return known_.contains(digest);
}

bool AppliedCommands::hasRoom() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    const std::uint64_t line = lineOf(Digest{}, toUnixSecondsFloor(clock_.now())).size();
    if (fileBytes_ + line <= maxFileBytes_) return true;
    compact();  // expired lines give their room back
    return fileBytes_ + line <= maxFileBytes_;
}

void AppliedCommands::record(const std::string& id) {
    const Digest digest = digestOf(id);
    const std::int64_t now = toUnixSecondsFloor(clock_.now());
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(now);
    if (known_.contains(digest)) return;
    // A clock set back keeps the list in order of recording.
    add(digest, std::max(now, entries_.empty() ? now : entries_.back().appliedAt));
    // Expired lines are dropped from the file once they make up half of it.
    const std::uint64_t live = entries_.size() * lineOf(digest, now).size();
    if (fileBytes_ > 2 * live + 64 * 1024) compact();
    else append(entries_.back());
}

std::size_t AppliedCommands::size() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    prune(toUnixSecondsFloor(clock_.now()));
    return entries_.size();
}

}  // namespace mirelane
