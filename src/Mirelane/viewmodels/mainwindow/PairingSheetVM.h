#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class AppLog;
class DaemonClient;
class HardwareInfo;

// The main window's pairing sheet without its widgets: a paired state
// ("Paired", Done) or a QR state that shows the daemon's fresh pairing code.
// Each showing makes a new model (its code and error start empty) and asks
// the daemon for a code, paired or not. The request holds the model by
// shared ownership, and a reply that arrives after the sheet closed is
// dropped. Main executor only; the pairing text and the token are never
// logged.
class PairingSheetVM : public std::enable_shared_from_this<PairingSheetVM> {
public:
    struct Inputs {
        // Required: the client the code is asked through.
        DaemonClient* daemonClient = nullptr;
        std::optional<std::string> kidName;
        bool isPaired = false;
        bool forceShowQR = false;
        // Sent as X-Admin-Auth only when present.
        std::optional<std::string> adminAuth;
        // The model and the computer's name; none: neither can be read.
        const HardwareInfo* hardware = nullptr;
        // none: AppLog::shared().
        AppLog* appLog = nullptr;
        // Puts a text on the clipboard; none: nothing is copied.
        std::function<void(const std::string&)> copyText;
    };

    static constexpr const char* kFetchFailedPrefix = "Failed to generate pairing code: ";
    static constexpr const char* kErrorTitle = "Pairing Error";
    // The window's pairing button and the sheet's title while no parent is paired.
    static constexpr const char* kPairTitle = "Pair with Parent's Phone";
    static constexpr const char* kAddParentTitle = "Add Another Parent";

    enum class Mode { paired, qr };

    static std::shared_ptr<PairingSheetVM> make(Inputs inputs);

    // The machine's kind for a "hw.model" value (up to its first zero byte;
    // an unreadable one counts as empty): a known Mac family, else the
    // platform's word for the machine ("Mac", "Computer"). The wizard's
    // pairing step names the device with these two as well, so a parent's
    // phone sees one name whichever QR code it scans.
    static std::string modelName(const std::optional<std::string>& hardwareModel);
    // "<kid>'s <model name>", else the computer's name, else the model name.
    static std::string deviceName(const std::optional<std::string>& kidName, const std::string& marketingName,
                                  const std::optional<std::string>& hostName);
    std::string macMarketingName() const;
    std::string deviceName() const;

    // Paired only when a parent is paired and no further pairing was asked for.
    Mode mode() const;
    // "Add Another Parent" when a further parent was asked for while one is
    // paired, else "Pair with Parent's Phone".
    std::string qrTitle() const;
    const std::optional<std::string>& pairingQRData() const { return pairingQRData_; }
    // Whether the QR code shows: QR state with at least one byte; else the
    // progress indicator.
    bool showsCode() const;
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // The alert's message: the error, or an empty text.
    std::string errorAlertMessage() const;
    std::vector<std::string> errorAlertButtons() const { return {"OK"}; }

    // The code as text for a parent whose phone cannot scan, as the
    // wizard's pairing step offers it: "Copy pairing code" copies the code
    // shown, then the button says where to paste it.
    static constexpr const char* kCopyOffer = "Can't scan? Copy a pairing code instead";
    std::string copyButtonLabel() const;
    void copyCode();
    // The screen's clipboard, given by the sheet that shows the model.
    void setCopyText(std::function<void(const std::string&)> copyText) { inputs_.copyText = std::move(copyText); }

    // The sheet came on screen: the device name worked out and a fresh code
    // asked for (not waited for).
    void onAppear();
    // The alert's OK, or the alert dismissed any other way.
    void dismissError();
    // The sheet closed: later replies change nothing and tell no one.
    void close();
    bool isClosed() const { return closed_; }
    // Runs after every change, on the executor, while the sheet is open.
    void addObserver(std::function<void()> observer);

private:
    explicit PairingSheetVM(Inputs inputs);
    void notify();

    Inputs inputs_;
    AppLog* log_ = nullptr;
    std::optional<std::string> pairingQRData_;
    std::optional<std::string> errorMessage_;
    bool closed_ = false;
    bool copied_ = false;
    std::vector<std::function<void()>> observers_;
};

}  // namespace mirelane
