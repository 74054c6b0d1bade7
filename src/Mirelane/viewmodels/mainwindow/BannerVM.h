#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirelaneApple/api/DaemonStatus.h"

namespace mirelane {

class DaemonClient;
class Workspace;

// The update banner without its widgets: names the release the daemon
// offers and its size, and its one button asks the daemon to download the
// installer package, which is then handed to the system to open. Only a
// regular ".pkg" file that really lies in the update cache is opened; the
// banner installs nothing itself and does not follow the installation.
//
// It lives on the daemon client's executor: every call and completion runs
// there. A request still running when the banner goes finds it gone.
class BannerVM {
public:
    enum class Phase { idle, downloading, openingInstaller };

    static constexpr const char* kSymbol = "arrow.down.circle.fill";
    static constexpr const char* kInstall = "Install";
    static constexpr const char* kDownloading = "Downloading\u2026";
    static constexpr const char* kOpeningInstaller = "Opening Installer\u2026";
    static constexpr const char* kErrorPrefix = "Couldn't download update: ";
    static constexpr const char* kUnexpectedPath = "unexpected package path";

    struct Environment {
        // Required: the daemon's client; its executor is the banner's.
        DaemonClient* daemonClient = nullptr;
        // Opens the package; none: nothing opens.
        Workspace* workspace = nullptr;
        // Where the daemon stores packages; empty: /Library/Caches/Mirelane/updates under the root.
        std::filesystem::path updateCache;
    };

    // ---- Computed (pure) ----
    // "Update available — <version> (build <build>)".
    static std::string title(const AvailableUpdate& update);
    // Decimal megabytes with one digit after the point, whatever the locale: "52.4".
    static std::string megabytes(std::int64_t bytes);
    // "Click Install to download (<megabytes> MB) and run the Installer."
    static std::string sizeText(std::int64_t bytes);
    static std::string buttonLabel(Phase phase);
    static bool buttonEnabled(Phase phase);
    static bool showsSpinner(Phase phase);
    // A regular file named "*.pkg" whose resolved path lies inside the
    // resolved cache folder.
    static bool isCachedPackage(const std::filesystem::path& package, const std::filesystem::path& cache);

    BannerVM(AvailableUpdate update, Environment environment);
    ~BannerVM();
    BannerVM(const BannerVM&) = delete;
    BannerVM& operator=(const BannerVM&) = delete;

    const AvailableUpdate& update() const;
    Phase phase() const;
    const std::optional<std::string>& errorMessage() const;
    std::string title() const;
    // The error in red while there is one, else the size text.
    std::string detail() const;
    bool detailIsError() const;
    // Runs on the executor after the phase or the error changed.
    void addObserver(std::function<void()> observer);

    // The button: downloading at once (the old error cleared); then opening
    // the package for good, or back to idle with the error.
    void install();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
