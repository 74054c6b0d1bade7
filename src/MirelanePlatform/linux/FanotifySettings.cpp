// The kernel settings the fanotify source holds while it runs, the record of
// the values to put back, and what it cannot guard.

#include "MirelanePlatform/linux/FanotifyAuthSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/FanotifyShared.h"

namespace mirelane {

namespace {

using fanotify::errorText;
using fanotify::logger;
using fanotify::readProcFile;

std::optional<std::string> readSetting(const std::filesystem::path& path) {
    auto text = readProcFile(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return text;
}

bool writeSetting(const std::filesystem::path& path, const std::string& value) {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    const std::string line = value + "\n";
    return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The record of settings to put back: one "<path>\t<value>" line each.
std::map<std::string, std::string> readSettingsRecord(const std::filesystem::path& record) {
    std::map<std::string, std::string> out;
    const auto text = readProcFile(record);
    if (!text) return out;
    std::size_t at = 0;
    while (at < text->size()) {
        const auto end = std::min(text->find('\n', at), text->size());
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        out.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return out;
}

}  // namespace

std::vector<FanotifyAuthSource::Options::Setting> FanotifyAuthSource::closedUserNamespaces(
    const std::filesystem::path& procSys) {
    const auto unprivileged = procSys / "kernel/unprivileged_userns_clone";
    if (::access(unprivileged.c_str(), F_OK) == 0) return {{unprivileged, "0", "user namespaces"}};
    return {{procSys / "user/max_user_namespaces", "0", "user namespaces"}};
}

std::vector<std::string> FanotifyAuthSource::degraded() const {
    std::vector<std::string> out;
    if (!memoryFilesJudged_.load()) out.push_back("memory files");
    if (namespacesUnreached_.load()) out.push_back("other mount namespaces");
    {
        std::lock_guard lock(markMutex_);
        if (!usersMounts_.empty() || !usersElsewhere_.empty()) out.push_back("user filesystems");
    }
    if (earlierUserNamespaces_.load()) out.push_back("earlier user namespaces");
    std::lock_guard lock(degradedMutex_);
    for (const auto& name : unheld_)
        if (std::ranges::find(out, name) == out.end()) out.push_back(name);
    return out;
}

void FanotifyAuthSource::holdSettings() {
    settingsBefore_.clear();
    std::vector<Options::Setting> wanted;
    if (options_.memfdNoexecSetting) wanted.push_back({*options_.memfdNoexecSetting, "2", "memory files"});
    std::vector<std::string> unheld;
    for (const auto& setting : options_.heldSettings) wanted.push_back(setting);
    // A start after a crash finds the settings as the last run left them:
    // what it puts back is what was there before that run.
    std::map<std::string, std::string> recorded;
    if (options_.settingsRecord) recorded = readSettingsRecord(*options_.settingsRecord);
    bool memfdHeld = false;
    std::string record;
    for (const auto& [path, value, protection] : wanted) {
        const bool memfd = options_.memfdNoexecSetting && path == *options_.memfdNoexecSetting;
        const auto current = readSetting(path);
        if (!current) {
            logger().error("reading " + path.string() + " failed: " + errorText(errno) + "; it is left alone");
            // Memory files may still be judged through a mark.
            if (!memfd) unheld.push_back(protection);
            continue;
        }
        // A record whose setting no longer holds this run's value is older
        // than a change made since (by hand, or by a stop that put it back).
        const auto earlier = recorded.find(path.string());
        const std::string before = earlier != recorded.end() && *current == value ? earlier->second : *current;
        if (*current != value && !writeSetting(path, value)) {
            logger().error("setting " + path.string() + " to " + value + " failed: " + errorText(errno) +
                           (protection.empty() ? "" : "; not guarded: " + protection));
            if (!memfd) unheld.push_back(protection);
            continue;
        }
        if (memfd) memfdHeld = true;
        if (before == value) continue;
        settingsBefore_.push_back({path, before, protection});
        record += path.string() + "\t" + before + "\n";
    }
    if (options_.settingsRecord) {
        std::error_code ignored;
        if (record.empty()) {
            std::filesystem::remove(*options_.settingsRecord, ignored);
        } else {
            // The run folder may not exist yet when the guard starts before
            // anything else of the product (outside its unit, say).
            std::filesystem::create_directories(options_.settingsRecord->parent_path(), ignored);
            if (!files::writeFileAtomically(*options_.settingsRecord, record, 0600))
                logger().error("recording the settings to put back in " + options_.settingsRecord->string() +
                               " failed");
        }
    }
    {
        std::lock_guard lock(degradedMutex_);
        unheld_ = std::move(unheld);
    }
    memoryFilesJudged_ = memfdHeld || !options_.memfdNoexecSetting;
    memfdHeld_ = memfdHeld;
}

void FanotifyAuthSource::restoreSettings() {
    if (keepSettings_) {
        settingsBefore_.clear();
        return;
    }
    // The last held first, as they were taken.
    for (auto it = settingsBefore_.rbegin(); it != settingsBefore_.rend(); ++it)
        if (!writeSetting(it->path, it->value))
            logger().error("putting " + it->path.string() + " back to " + it->value + " failed: " + errorText(errno));
    const bool allBack = std::ranges::all_of(settingsBefore_, [](const Options::Setting& setting) {
        return readSetting(setting.path) == setting.value;
    });
    settingsBefore_.clear();
    std::error_code ignored;
    if (options_.settingsRecord && allBack) std::filesystem::remove(*options_.settingsRecord, ignored);
}

}  // namespace mirelane
