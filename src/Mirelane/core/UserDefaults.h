#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// The app's own small settings of one user (the install identifier, the
// first-launch flag): a JSON object kept in
// <home>/Library/Preferences/local.mirelane.mac.json (on Linux in the user's
// configuration folder, Paths::userPreferences), rewritten atomically
// with mode 0600 on each change. A missing or unreadable file reads as empty;
// a missing one is read from where an earlier release kept it, if given (the
// next change writes the new file).
// Thread-safe. Observers of a key hear of every write to it, on the
// writer's thread, after the value is stored.
class UserDefaults {
public:
    // An empty path keeps the values in memory only (tests).
    explicit UserDefaults(std::filesystem::path file, std::filesystem::path earlierFile = {});
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The calling user's settings, created on first use.
    static UserDefaults& standard();
    static std::filesystem::path fileFor(uid_t uid);

    const std::filesystem::path& file() const;
    // The text under `key`; nothing when absent or not a text.
    std::optional<std::string> string(std::string_view key) const;
    // The flag under `key`; false when absent or not a flag.
    bool boolean(std::string_view key) const;
    // The flag under `key`; nothing when absent or not a flag.
    std::optional<bool> optionalBoolean(std::string_view key) const;
    // Stores and writes the file; the error says why it could not be written
    // (the value is kept for this run all the same).
    std::expected<void, std::string> setString(std::string_view key, std::string value);
    std::expected<void, std::string> setBoolean(std::string_view key, bool value);
    // The keys that hold a value, in key order.
    std::vector<std::string> keys() const;

    // Runs `observer` after each write to `key` until the returned handle is
    // released (release it on the thread the observer runs on, or before
    // any write can race it).
    using Observation = std::shared_ptr<void>;
    [[nodiscard]] Observation observe(std::string key, std::function<void()> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirelane
