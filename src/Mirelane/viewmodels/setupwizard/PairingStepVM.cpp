#include "Mirelane/viewmodels/setupwizard/PairingStepVM.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
#include "MirelanePlatform/HardwareInfo.h"

namespace mirelane {

namespace {

const MacUser* firstListed(const std::vector<MacUser>& users, const std::string& name) {
    for (const auto& user : users) {
        if (user.username == name) return &user;
    }
    return nullptr;
}

bool isUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

PairingStepVM::PairingStepVM(SetupWizardVM& wizard, std::function<void(const std::string&)> copyText)
    : wizard_(wizard), copyText_(std::move(copyText)) {}

void PairingStepVM::onPairingStepAppear() {
    const std::string model = setupMacModelName();
    const auto fullName = pairingKidFullName();
    std::string deviceName = pairingDeviceName(fullName, model);
    if (fullName && !fullName->empty()) {
        AppState& state = wizard_.appState();
        if (state.fields().kidName != fullName) {
            // Written on the executor after this returns: the name goes by value.
            state.update({AppState::Field::kidName}, [name = *fullName](AppState::Fields& f) { f.kidName = name; });
        }
    }
    // Every appearance fetches anew, paired or not, code held or not.
    loadPairingData(std::move(deviceName));
}

std::string PairingStepVM::setupMacModelName() const {
    const HardwareInfo* hardware = wizard_.hardwareInfo();
    return PairingSheetVM::modelName(hardware ? hardware->hardwareModel() : std::nullopt);
}

std::optional<std::string> PairingStepVM::pairingKidFullName() const {
    const auto& s = wizard_.state();
    if (s.selectedUser) {
        if (const MacUser* user = firstListed(s.macUsers, *s.selectedUser); user && !user->isAdmin) return user->fullName;
    }
    // An administrator never lends its name to the device.
    if (const auto kid = wizard_.appState().fields().kidAccountUsername) {
        const MacUser* user = firstListed(s.macUsers, *kid);
        if (user && !user->isAdmin) return user->fullName;
    }
    return std::nullopt;
}

std::string PairingStepVM::pairingDeviceName(const std::optional<std::string>& fullName,
                                             const std::string& model) const {
    const HardwareInfo* hardware = wizard_.hardwareInfo();
    return PairingSheetVM::deviceName(fullName, model, hardware ? hardware->localizedHostName() : std::nullopt);
}

void PairingStepVM::loadPairingData(std::string deviceName) {
    // The reply may come after this screen is gone: it belongs to the wizard.
    SetupWizardVM* wizard = &wizard_;
    std::weak_ptr<const void> alive = wizard_.lifetime();
    wizard_.appState().daemonClient().fetchPairingData(
        std::move(deviceName), std::nullopt, [wizard, alive](DaemonClient::Result<std::string> reply) {
            if (!alive.lock()) return;
            if (!reply) {
                const std::string text = kFetchFailedPrefix + reply.error().localizedDescription();
                wizard->changeState([&](SetupWizardVM::State& s) { s.errorMessage = text; });
                return;
            }
            wizard->changeState([&](SetupWizardVM::State& s) { s.pairingQRData = std::move(*reply); });
            wizard->sendStepEvent("pair_qr_shown", kStep);
        });
}

void PairingStepVM::copyPairingCode(const std::string& code) {
    if (copyText_) copyText_(code);
    copied_ = true;
}

void PairingStepVM::toggleTextFallback() {
    copied_ = false;
    wizard_.changeState([](SetupWizardVM::State& s) { s.showPairingTextFallback = !s.showPairingTextFallback; });
    // On every press, showing or hiding.
    wizard_.sendStepEvent("pair_text_fallback_opened", kStep);
}

void PairingStepVM::pairLaterClicked() {
    wizard_.changeState([](SetupWizardVM::State& s) { s.confirmPairLater = true; });
    wizard_.sendStepEvent("pair_later_clicked", kStep);
}

void PairingStepVM::stayHere() {
    wizard_.changeState([](SetupWizardVM::State& s) { s.confirmPairLater = false; });
}

void PairingStepVM::pairLaterConfirmed() {
    wizard_.changeState([](SetupWizardVM::State& s) { s.confirmPairLater = false; });
    wizard_.sendStepEvent("pair_later_confirmed", kStep);
    const bool mdm = wizard_.state().installMethod == InstallMethod::mdm;
    // Not waited for: success replaces the wizard through the app state, a
    // refusal lands in its daemonError.
    wizard_.appState().completeSetup(mdm, std::nullopt);
}

std::optional<PairingStepVM::PairedParentLine> PairingStepVM::pairedParent() const {
    const auto fields = wizard_.appState().fields();
    if (!fields.isPaired || fields.pairedParents.empty()) return std::nullopt;
    const auto& first = fields.pairedParents.front();
    PairedParentLine line;
    if (first.avatarEmoji && !first.avatarEmoji->empty()) line.emoji = first.avatarEmoji;
    // Only a missing name is replaced; an empty one shows as it is.
    line.name = first.displayName.value_or("Parent");
    return line;
}

bool PairingStepVM::showsCode() const {
    const auto& data = wizard_.state().pairingQRData;
    return data && !data->empty();
}

std::string PairingStepVM::textButtonLabel() const {
    return wizard_.state().showPairingTextFallback ? "Hide pairing code" : "Can't scan? Copy a pairing code instead";
}

std::string PairingStepVM::copyButtonLabel() const {
    return copied_ ? "Copied \u2014 paste it on your phone" : "Copy pairing code";
}

std::optional<std::string> PairingStepVM::textFallbackCode() const {
    const auto& s = wizard_.state();
    if (!s.showPairingTextFallback || !s.pairingQRData || !isUTF8(*s.pairingQRData)) return std::nullopt;
    return s.pairingQRData;
}

bool PairingStepVM::confirmingPairLater() const { return wizard_.state().confirmPairLater; }

}  // namespace mirelane
