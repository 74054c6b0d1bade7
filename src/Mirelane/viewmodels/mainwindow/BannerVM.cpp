#include "Mirelane/viewmodels/mainwindow/BannerVM.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

struct BannerVM::Impl : std::enable_shared_from_this<Impl> {
    AvailableUpdate update;
    Environment env;
    Phase phase = Phase::idle;
    std::optional<std::string> errorMessage;
    std::vector<std::function<void()>> observers;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }

    void fail(const std::string& text) {
        errorMessage = kErrorPrefix + text;
        phase = Phase::idle;
        notify();
    }

    void downloaded(const std::filesystem::path& package) {
        // The daemon's answer names what the system will open: only the
        // package it stored in its own cache qualifies.
        if (!isCachedPackage(package, env.updateCache)) return fail(kUnexpectedPath);
        phase = Phase::openingInstaller;
        notify();
        if (env.workspace) (void)env.workspace->openFile(package);
    }
};

std::string BannerVM::title(const AvailableUpdate& update) {
    return "Update available \u2014 " + update.version + " (build " + update.build + ")";
}

std::string BannerVM::megabytes(std::int64_t bytes) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1'000'000.0,
                                   std::chars_format::fixed, 1);
    if (end.ec != std::errc()) return "?";
    return std::string(text, end.ptr);
}

std::string BannerVM::sizeText(std::int64_t bytes) {
    return "Click Install to download (" + megabytes(bytes) + " MB" + phrase(Phrase::updateBannerDetail);
}

std::string BannerVM::buttonLabel(Phase phase) {
    switch (phase) {
    case Phase::idle: return kInstall;
    case Phase::downloading: return kDownloading;
    case Phase::openingInstaller: return phrase(Phrase::updateOpening);
    }
    return kInstall;
}

bool BannerVM::buttonEnabled(Phase phase) { return phase == Phase::idle; }

bool BannerVM::showsSpinner(Phase phase) { return phase == Phase::downloading; }

bool BannerVM::isCachedPackage(const std::filesystem::path& package, const std::filesystem::path& cache) {
    std::error_code error;
    if (!package.is_absolute() || package.extension() != ".pkg") return false;
    const auto real = std::filesystem::canonical(package, error);
    if (error || real.extension() != ".pkg" || !std::filesystem::is_regular_file(real, error) || error) return false;
    const auto folder = std::filesystem::canonical(cache, error);
    if (error) return false;
    // Inside the folder: its components are a proper prefix of the file's.
    auto f = folder.begin();
    auto r = real.begin();
    for (; f != folder.end(); ++f, ++r) {
        if (r == real.end() || *f != *r) return false;
    }
    return r != real.end();
}

BannerVM::BannerVM(AvailableUpdate update, Environment environment) : impl_(std::make_shared<Impl>()) {
    impl_->update = std::move(update);
    impl_->env = std::move(environment);
    if (impl_->env.updateCache.empty()) impl_->env.updateCache = Paths::under("/Library/Caches/Mirelane/updates");
}

BannerVM::~BannerVM() = default;

const AvailableUpdate& BannerVM::update() const { return impl_->update; }
BannerVM::Phase BannerVM::phase() const { return impl_->phase; }
const std::optional<std::string>& BannerVM::errorMessage() const { return impl_->errorMessage; }
std::string BannerVM::title() const { return title(impl_->update); }

std::string BannerVM::detail() const {
    return impl_->errorMessage ? *impl_->errorMessage : sizeText(impl_->update.sizeBytes);
}

bool BannerVM::detailIsError() const { return impl_->errorMessage.has_value(); }

void BannerVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

void BannerVM::install() {
    Impl& m = *impl_;
    if (m.phase != Phase::idle) return;
    m.phase = Phase::downloading;
    m.errorMessage.reset();
    m.notify();
    std::weak_ptr<Impl> weak = impl_;
    m.env.daemonClient->installUpdate([weak](DaemonClient::Result<std::filesystem::path> package) {
        auto self = weak.lock();
        if (!self) return;
        if (!package) return self->fail(package.error().localizedDescription());
        self->downloaded(*package);
    });
}

}  // namespace mirelane
