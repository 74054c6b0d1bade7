#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace mirelane {

class DaemonClient;
class LockdownModel;
class LockdownOverlayView;
struct DaemonStatus;

// One display as the lock screens see it: an identity that stays while the
// display is attached, and its geometry on the virtual desktop.
struct LockdownScreen {
    std::uintptr_t id = 0;
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const LockdownScreen&) const = default;
};

// The displays, and word of every one added, removed or changed.
class LockdownScreens {
public:
    virtual ~LockdownScreens() = default;
    // In the system's order.
    virtual std::vector<LockdownScreen> screens() const = 0;
    // `changed` runs on the main thread after each change.
    virtual void onChange(std::function<void()> changed) = 0;
    // The screens of the running QGuiApplication.
    static std::unique_ptr<LockdownScreens> application();
};

// Mirrors the daemon's screen-time lockdown: while the status says it is
// active, every display is covered by a lock screen that has no controls,
// takes no focus and cannot be moved; it comes down when the status says the
// lockdown is over (or no status is known). The panels follow the displays
// while the lockdown lasts: one per display, moved with it, gone with it.
// Main thread only.
class LockdownOverlayController {
public:
    // The app's one controller, over the application's screens.
    static LockdownOverlayController& shared();
    // None: the application's screens.
    explicit LockdownOverlayController(std::unique_ptr<LockdownScreens> screens = nullptr);
    ~LockdownOverlayController();
    LockdownOverlayController(const LockdownOverlayController&) = delete;
    LockdownOverlayController& operator=(const LockdownOverlayController&) = delete;

    // The first call follows the client's status (the current one included);
    // later calls do nothing. The client outlives the subscription.
    void bind(DaemonClient& client);
    bool isBound() const;
    // The reason and minutes into the model, then the panels up or down.
    void update(const std::optional<DaemonStatus>& status);
    // One panel per current display, made, moved or dropped as needed, all
    // brought to the front without activating the app.
    void show();
    // Every panel down and released.
    void hide();

    LockdownModel& model();
    // The panels in display order, and their content (tests).
    std::vector<QWidget*> panels() const;
    std::vector<LockdownOverlayView*> views() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
