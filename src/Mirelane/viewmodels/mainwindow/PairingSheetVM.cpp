#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"

#include <utility>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "MirelanePlatform/HardwareInfo.h"

namespace mirelane {

PairingSheetVM::PairingSheetVM(Inputs inputs) : inputs_(std::move(inputs)) {
    log_ = inputs_.appLog ? inputs_.appLog : &AppLog::shared();
}

std::shared_ptr<PairingSheetVM> PairingSheetVM::make(Inputs inputs) {
    return std::shared_ptr<PairingSheetVM>(new PairingSheetVM(std::move(inputs)));
}

std::string PairingSheetVM::modelName(const std::optional<std::string>& hardwareModel) {
    // Up to the first zero byte, as the system value is a C string.
    const std::string_view value = hardwareModel ? std::string_view(hardwareModel->c_str()) : std::string_view();
    static constexpr std::pair<std::string_view, const char*> kFamilies[] = {
        {"MacBookAir", "MacBook Air"}, {"MacBookPro", "MacBook Pro"}, {"MacBook", "MacBook"}, {"Macmini", "Mac mini"},
        {"MacPro", "Mac Pro"},         {"iMac", "iMac"},              {"Mac", "Mac"},
    };
    for (const auto& [prefix, name] : kFamilies) {
        if (value.starts_with(prefix)) return name;
    }
    return phrase(Phrase::deviceFallbackName);
}

std::string PairingSheetVM::deviceName(const std::optional<std::string>& kidName, const std::string& marketingName,
                                       const std::optional<std::string>& hostName) {
    if (kidName && !kidName->empty()) return *kidName + "'s " + marketingName;
    if (hostName) return *hostName;
    return marketingName;
}

std::string PairingSheetVM::macMarketingName() const {
    const HardwareInfo* hardware = inputs_.hardware;
    return modelName(hardware ? hardware->hardwareModel() : std::nullopt);
}

std::string PairingSheetVM::deviceName() const {
    const HardwareInfo* hardware = inputs_.hardware;
    return deviceName(inputs_.kidName, macMarketingName(), hardware ? hardware->localizedHostName() : std::nullopt);
}

PairingSheetVM::Mode PairingSheetVM::mode() const {
    return inputs_.isPaired && !inputs_.forceShowQR ? Mode::paired : Mode::qr;
}

std::string PairingSheetVM::qrTitle() const {
    return inputs_.forceShowQR && inputs_.isPaired ? kAddParentTitle : kPairTitle;
}

bool PairingSheetVM::showsCode() const { return mode() == Mode::qr && pairingQRData_ && !pairingQRData_->empty(); }

std::string PairingSheetVM::copyButtonLabel() const {
    return copied_ ? "Copied \u2014 paste it on your phone" : kCopyOffer;
}

void PairingSheetVM::copyCode() {
    if (closed_ || !showsCode()) return;
    if (inputs_.copyText) inputs_.copyText(*pairingQRData_);
    copied_ = true;
    notify();
}

std::string PairingSheetVM::errorAlertMessage() const { return errorMessage_.value_or(std::string()); }

void PairingSheetVM::onAppear() {
    if (closed_ || !inputs_.daemonClient) return;
    std::string name = deviceName();
    // The request keeps this model alive; a closed sheet ignores the reply.
    std::shared_ptr<PairingSheetVM> self = shared_from_this();
    inputs_.daemonClient->fetchPairingData(std::move(name), inputs_.adminAuth,
                                           [self](DaemonClient::Result<std::string> reply) {
                                               if (self->closed_) return;
                                               if (!reply) {
                                                   const std::string why = reply.error().localizedDescription();
                                                   self->log_->log("pairing sheet: no pairing code: " + why);
                                                   self->errorMessage_ = kFetchFailedPrefix + why;
                                               } else {
                                                   self->pairingQRData_ = std::move(*reply);
                                               }
                                               self->notify();
                                           });
}

void PairingSheetVM::dismissError() {
    if (!errorMessage_) return;
    errorMessage_.reset();
    notify();
}

void PairingSheetVM::close() {
    closed_ = true;
    observers_.clear();
}

void PairingSheetVM::addObserver(std::function<void()> observer) {
    if (!closed_) observers_.push_back(std::move(observer));
}

void PairingSheetVM::notify() {
    const auto copy = observers_;
    for (const auto& observer : copy) observer();
}

}  // namespace mirelane
