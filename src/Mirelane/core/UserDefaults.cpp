#include "Mirelane/core/UserDefaults.h"

#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {
constexpr std::uint64_t kMaxFileBytes = 1u << 20;
}

struct UserDefaults::Impl {
    std::filesystem::path file;
    std::filesystem::path earlierFile;
    mutable std::mutex mutex;
    std::mutex writeMutex;     // one write at a time, so the newest values land last
    bool loaded = false;       // guarded by mutex
    nlohmann::json values;     // guarded by mutex: always an object once loaded
    struct Observer {
        std::string key;
        std::function<void()> run;
    };
    std::mutex observersMutex;
    std::vector<std::weak_ptr<Observer>> observers;  // guarded by observersMutex

    void announce(std::string_view key) {
        std::vector<std::shared_ptr<Observer>> due;
        {
            std::lock_guard lock(observersMutex);
            std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : observers) {
                if (auto observer = weak.lock(); observer && observer->key == key) due.push_back(observer);
            }
        }
        for (const auto& observer : due) observer->run();
    }

    // Reads the file once; anything but a JSON object reads as empty.
    void loadLocked() {
        if (loaded) return;
        loaded = true;
        values = nlohmann::json::object();
        if (file.empty()) return;
        auto text = files::readFile(file, kMaxFileBytes);
        if (!text && text.error().code == ENOENT && !earlierFile.empty()) text = files::readFile(earlierFile, kMaxFileBytes);
        if (!text) return;
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_object()) values = std::move(parsed);
    }

    std::expected<void, std::string> store(std::string_view key, nlohmann::json value) {
        auto written = write(key, std::move(value));
        announce(key);
        return written;
    }

    std::expected<void, std::string> write(std::string_view key, nlohmann::json value) {
        std::lock_guard writing(writeMutex);
        std::string text;
        {
            std::lock_guard lock(mutex);
            loadLocked();
            values[std::string(key)] = std::move(value);
            text = values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        text += '\n';
        if (file.empty()) return {};
        if (auto made = files::makeDirectories(file.parent_path()); !made) {
            return std::unexpected("cannot create " + file.parent_path().string() + ": " + made.error().message());
        }
        if (auto written = files::writeFileAtomically(file, text, 0600); !written) {
            return std::unexpected("cannot write " + file.string() + ": " + written.error().message());
        }
        return {};
    }
};

UserDefaults::UserDefaults(std::filesystem::path file, std::filesystem::path earlierFile)
    : impl_(std::make_unique<Impl>()) {
    impl_->file = std::move(file);
    impl_->earlierFile = std::move(earlierFile);
}

UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::fileFor(uid_t uid) { return Paths::userPreferences(uid); }

UserDefaults& UserDefaults::standard() {
    // Never destroyed: background sends may still read it at exit.
    // On Linux an earlier release kept the file in the home's Library.
    static auto* defaults = [] {
        const auto file = fileFor(::getuid());
        const auto earlier = Paths::libraryOf(::getuid()) / "Preferences" / "local.mirelane.mac.json";
        return new UserDefaults(file, earlier == file ? std::filesystem::path() : earlier);
    }();
    return *defaults;
}

const std::filesystem::path& UserDefaults::file() const { return impl_->file; }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    impl_->loadLocked();
    auto found = impl_->values.find(std::string(key));
    if (found == impl_->values.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool UserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    impl_->loadLocked();
    auto found = impl_->values.find(std::string(key));
    return found != impl_->values.end() && found->is_boolean() && found->get<bool>();
}

std::optional<bool> UserDefaults::optionalBoolean(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    impl_->loadLocked();
    auto found = impl_->values.find(std::string(key));
    if (found == impl_->values.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::expected<void, std::string> UserDefaults::setString(std::string_view key, std::string value) {
    return impl_->store(key, std::move(value));
}

std::expected<void, std::string> UserDefaults::setBoolean(std::string_view key, bool value) {
    return impl_->store(key, value);
}

std::vector<std::string> UserDefaults::keys() const {
    std::lock_guard lock(impl_->mutex);
    impl_->loadLocked();
    std::vector<std::string> keys;
    for (const auto& [key, value] : impl_->values.items()) keys.push_back(key);
    return keys;
}

UserDefaults::Observation UserDefaults::observe(std::string key, std::function<void()> observer) {
    auto entry = std::make_shared<Impl::Observer>(Impl::Observer{std::move(key), std::move(observer)});
    std::lock_guard lock(impl_->observersMutex);
    impl_->observers.push_back(entry);
    return entry;
}

}  // namespace mirelane
