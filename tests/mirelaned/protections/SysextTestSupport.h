#pragma once

// Helpers for the extension-version tests: an extension framework answering
// each identifier as scripted, extension records, and Info.plists.

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/base/Paths.h"
#include "ProtectionsWorld.h"

namespace mirelane::testing {

// Answers a properties request at once, on the caller's thread, with the
// event scripted for its identifier (no script: never answers), and lists
// what it was asked, in order.
class ScriptedExtensions final : public SystemExtensions {
public:
    void submitPropertiesRequest(const std::string& identifier, Callback callback) override {
        std::optional<SysextRequestEvent> answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("request " + identifier);
            if (const auto it = answers.find(identifier); it != answers.end()) answer = it->second;
        }
        if (answer) callback(*answer);
    }
    std::expected<std::string, std::string> listText(std::chrono::seconds) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("listing");
        ++listings_;
        return listing;
    }
    std::filesystem::path hostAppBundle() const override { return Paths::applications() / "Mirelane.app"; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int listingCount() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }

    // Set before the calls they answer.
    std::map<std::string, SysextRequestEvent> answers;
    std::expected<std::string, std::string> listing = std::string("0 extension(s)\n");

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int listings_ = 0;
};

// One installed copy of the extension `key` ("Siftwall" or "Execwarden"),
// its bundle in the folder `parent`.
inline SysextProperties extension(const std::string& key, const std::string& build, bool enabled,
                                  const std::string& parent = "/Library/SystemExtensions/X/") {
    SysextProperties p;
    p.identifier = "local.mirelane.mac." + key;
    p.shortVersion = "1.0.1";
    p.version = build;
    p.bundlePath = parent + p.identifier + ".systemextension";
    p.enabled = enabled;
    return p;
}

// An XML property list of text values (and `extra` raw entries).
inline std::string infoPlistText(const std::map<std::string, std::string>& keys, const std::string& extra = "") {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : keys) out += "<key>" + k + "</key><string>" + v + "</string>\n";
    return out + extra + "</dict>\n</plist>\n";
}

// "<bundle>/Contents/Info.plist" with the text values.
inline void writeInfoPlist(const std::filesystem::path& bundle, const std::map<std::string, std::string>& keys) {
    writeFile(bundle / "Contents" / "Info.plist", infoPlistText(keys));
}

// The app's own copy of the extension `key`.
inline std::filesystem::path appCopy(const std::string& key) {
    return Paths::applications() / "Mirelane.app" / "Contents" / "Library" / "SystemExtensions" /
           ("local.mirelane.mac." + key + ".systemextension");
}

}  // namespace mirelane::testing
