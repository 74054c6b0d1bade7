#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

class SetupWizardVM;

// The wizard's last step: the daemon mints the pairing data, the step shows
// it as a QR code and, on request, as text to paste into the phone app; it
// confirms a paired parent, or lets the parent finish now and pair later.
// Its fields are the wizard's (pairingQRData, showPairingTextFallback,
// confirmPairLater, errorMessage), so they outlive the step's screen; this
// object is made with the screen each time it is shown. Main executor only.
class PairingStepVM {
public:
    // The phone app's web page, which the small code carries.
    static constexpr const char* kAppPageURL = "https://mirelane.app/iphone";
    static constexpr const char* kStep = "pairing";
    static constexpr const char* kFetchFailedPrefix = "Failed to generate pairing code: ";

    // The first paired parent as the paired screen shows it.
    struct PairedParentLine {
        std::optional<std::string> emoji;  // shown only when present and not empty
        std::string name;                  // the display name, or "Parent" when it has none
    };

    // `copyText` puts a text on the clipboard; none: nothing is copied.
    explicit PairingStepVM(SetupWizardVM& wizard, std::function<void(const std::string&)> copyText = {});

    // Every time the step comes on screen: the device name worked out, the
    // child's full name adopted, a fresh fetch started (not waited for).
    void onPairingStepAppear();

    // The model name the main window's pairing sheet gives this machine.
    std::string setupMacModelName() const;
    // The chosen account's full name, else the daemon's kid account's, when
    // that account is listed and not an administrator.
    std::optional<std::string> pairingKidFullName() const;
    // "<full name>'s <model>", else the host's name, else the model.
    std::string pairingDeviceName(const std::optional<std::string>& fullName, const std::string& model) const;
    // POST /pairing-data without a token; the reply's bytes become
    // pairingQRData, a failure the wizard's error (an earlier code stays).
    void loadPairingData(std::string deviceName);
    void copyPairingCode(const std::string& code);

    // The buttons.
    void toggleTextFallback();
    void pairLaterClicked();
    // The alert closed by "Stay here".
    void stayHere();
    // The alert's "Pair later": setup completes without pairing.
    void pairLaterConfirmed();

    // What the screens show.
    // Paired when the daemon reports paired with at least one parent: the
    // first parent's line; none gives the unpaired screen.
    std::optional<PairedParentLine> pairedParent() const;
    bool showsCode() const;
    std::string textButtonLabel() const;
    // "Copy pairing code", then, once copied, where to paste it.
    std::string copyButtonLabel() const;
    // The code as text, while the fallback is open and the bytes are UTF-8.
    std::optional<std::string> textFallbackCode() const;
    bool confirmingPairLater() const;

private:
    SetupWizardVM& wizard_;
    std::function<void(const std::string&)> copyText_;
    bool copied_ = false;
};

}  // namespace mirelane
