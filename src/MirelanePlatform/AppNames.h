#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// The name an installed application gives itself, looked up by its bundle
// identifier (on the Mac: the bundle's display name, else its bundle name).
class AppNames {
public:
    // An installed application found by its bundle identifier.
    struct Application {
        std::filesystem::path path;             // where it is installed
        std::optional<std::string> bundleName;  // its bundle's own name (CFBundleName), if it has one
        bool operator==(const Application&) const = default;
    };

    virtual ~AppNames() = default;
    // None when no application with that identifier is installed, or it
    // names itself nothing.
    virtual std::optional<std::string> installedName(const std::string& bundleId) const = 0;
    // None when no application with that identifier is installed.
    virtual std::optional<Application> application(const std::string& bundleId) const = 0;

    // Whether the identifier can name an installed application at all:
    // letters, digits, ".", "-" and "_", not beginning with "." (so it can
    // never walk out of a folder it is looked up in).
    static bool plausibleBundleId(std::string_view bundleId);

    // The icon an installed application names for itself: a desktop entry's
    // "Icon=" (a theme icon's name or an absolute file); none for anything
    // else or when it names none.
    static std::optional<std::string> iconName(const Application& application);
};

// A simulated Mac's applications: a table tests fill, or, in a sandbox,
// <root>/var/db/mirelane/sim/app_names.json ({"<bundle id>": "<name>", ...}),
// which wins when present.
class SimAppNames final : public AppNames {
public:
    static constexpr std::string_view kFacility = "app_names";

    std::optional<std::string> installedName(const std::string& bundleId) const override;
    // An entry of the table; else an application named by setName() or the
    // script, installed as /Applications/<name>.app with that bundle name.
    std::optional<Application> application(const std::string& bundleId) const override;
    void setName(const std::string& bundleId, std::optional<std::string> name);
    void setApplication(const std::string& bundleId, std::optional<Application> application);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> names_;
    std::map<std::string, Application> applications_;
};

// Linux: an application's desktop entry "<bundle id>.desktop" (the naming
// Flatpak and many desktop programs use) in the system's application folders;
// its [Desktop Entry] group's unlocalised "Name=".
class DesktopFileAppNames final : public AppNames {
public:
    // /usr/local/share/applications, /usr/share/applications and the Flatpak
    // and Snap export folders, in that order.
    static std::vector<std::filesystem::path> standardFolders();

    explicit DesktopFileAppNames(std::vector<std::filesystem::path> folders = standardFolders());
    std::optional<std::string> installedName(const std::string& bundleId) const override;
    // The desktop entry's file, with its "Name=" as the bundle name.
    std::optional<Application> application(const std::string& bundleId) const override;

    // The "Name=" of a desktop entry's text; none when its group has none.
    static std::optional<std::string> desktopEntryName(std::string_view text);
    // The unlocalised value of `key` in a desktop entry's [Desktop Entry]
    // group; none when the group has none or it is empty.
    static std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key);

private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace mirelane
