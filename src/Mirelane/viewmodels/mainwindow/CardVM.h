#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/SystemExtensionManager.h"

namespace mirelane {

class MainExecutor;
class Workspace;

// The system extensions card without its widgets: for each extension what
// the app carries, what runs and where approval stands, with the one action
// that fits the state. While the card is shown its rows are rebuilt every
// 5 seconds from the extension manager's diagnostic rows; the next refresh is
// scheduled only once the previous one has ended, so two never overlap.
//
// It lives on the app's main executor: every call and completion runs there;
// the rows are built on a worker and come back by post. Whether a row is
// retrying is read from the manager at drawing time, not kept in the row.
class CardVM {
public:
    static constexpr std::chrono::seconds kRefreshInterval{5};
    static constexpr const char* kTitle = "System Extensions";
    static constexpr const char* kLoading = "Loading\u2026";
    static constexpr const char* kRetryingLabel = "recovering\u2026 approve the macOS prompt";
    static constexpr const char* kBundled = "Bundled";
    static constexpr const char* kRunning = "Running";
    static constexpr const char* kNoRunningBuild = "\u2014";
    static constexpr const char* kCopyDiagnosticInfo = "Copy Diagnostic Info";
    static constexpr const char* kRetry = "Retry";
    static constexpr const char* kOpenSettings = "Open Settings";
    static constexpr const char* kExtensionsSettingsURL = "x-apple.systempreferences:com.apple.ExtensionsPreferences";

    struct Row {
        std::string id;  // new at every refresh
        std::string identifier;
        std::string name;
        std::string bundled;  // "<short version>/<build>"
        std::optional<std::string> bundledHash;
        std::optional<std::string> running;
        std::optional<std::string> runningHash;
        ExtensionApprovalState state = ExtensionApprovalState::idle;
        std::optional<std::string> errorDetail;

        bool operator==(const Row&) const = default;
    };

    enum class Colour { secondary, yellow, orange, red, green };
    enum class Marker { dot, spinner };
    // The state's label, its dot (in the label's colour) or spinner.
    struct Look {
        std::string label;
        Marker marker = Marker::dot;
        Colour colour = Colour::secondary;
        bool operator==(const Look&) const = default;
    };
    enum class Action { none, retry, openSettings };

    struct Environment {
        // Required: where the card lives (the manager's executor).
        std::shared_ptr<MainExecutor> executor;
        // Approval states, errors, retries and, unless replaced below, the
        // rows and running builds; none: no rows and no retries.
        SystemExtensionManager* manager = nullptr;
        // Blocking; run on a worker. None: the manager's.
        std::function<std::vector<SystemExtensionManager::DiagnosticRow>()> diagnosticRows;
        std::function<std::optional<std::string>(bool security)> runningBuild;
        // Runs blocking work off the executor; none: a detached thread.
        std::function<void(std::function<void()>)> runInBackground;
        // Opens the settings; none: nothing opens.
        Workspace* workspace = nullptr;
        // Puts a text on the clipboard (the view's); none: nothing is copied.
        std::function<void(const std::string&)> copyToClipboard;
        // The app's own versions; none: the main bundle's.
        std::optional<BundleInfo> appBundle;
    };

    // ---- Computed (pure) ----
    static Look look(ExtensionApprovalState state, bool retrying);
    // By state alone, also while retrying.
    static Action action(ExtensionApprovalState state);
    static std::optional<std::string> actionTitle(Action action);
    // Only a failed activation with an error text, while not retrying.
    static bool showsErrorBox(const Row& row, bool retrying);
    // "Mirelane <short version> (<build>)", "Extension: <identifier>",
    // "Error: <error>": three lines, "?" for a missing version.
    static std::string copyText(const BundleInfo& app, const Row& row);
    // The error box's sentence: the system's description with its domain and
    // code ("… (SystemExtension 8)") said in a parent's words; a text that
    // is already a sentence for the parent stands as it is. The raw text
    // stays in the copied diagnostic info.
    static std::string errorSentence(const Row& row);
    // The service's code for an extension its policy forbids.
    static constexpr std::int64_t kForbiddenBySystemPolicy = 10;
    // One row of the card from a diagnostic row and the manager's fields.
    static Row rowFrom(const SystemExtensionManager::DiagnosticRow& diagnostic, const std::optional<std::string>& running,
                       const SystemExtensionManager::Published& published);

    explicit CardVM(Environment environment);
    // Stops the loop; a refresh in flight finds the card gone.
    ~CardVM();
    CardVM(const CardVM&) = delete;
    CardVM& operator=(const CardVM&) = delete;

    // Empty until the first refresh has ended ("Loading…").
    const std::vector<Row>& rows() const;
    bool isRetrying(const std::string& identifier) const;
    bool isShown() const;
    // Runs on the executor after the rows or the manager's fields changed.
    void addObserver(std::function<void()> observer);

    // The card came on screen: the loop (re)starts with a refresh at once.
    void onAppear();
    // The card left the screen: no further refresh starts.
    void onDisappear();
    // One refresh, outside the loop; `done` on the executor when the rows are in.
    void refresh(std::function<void()> done = {});

    // "Retry": the manager's retry on a worker; its error is dropped (the
    // outcome shows through the manager's fields and the next refresh).
    void retry(const std::string& identifier);
    // "Open Settings": the Extensions pane at the extension's point.
    void openSettings(const std::string& identifier);
    // "Copy Diagnostic Info" of the row with this identifier.
    void copyDiagnosticInfo(const std::string& identifier);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
