#include "Mirelane/views/LockdownOverlayController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/lockdown/LockdownModel.h"
#include "Mirelane/views/LockdownOverlayView.h"

namespace mirelane {

namespace {

// QGuiApplication's screens; each one's geometry is followed from the moment
// it is seen.
class ApplicationScreens final : public LockdownScreens {
public:
    std::vector<LockdownScreen> screens() const override {
        std::vector<LockdownScreen> list;
        for (QScreen* screen : QGuiApplication::screens()) {
            const QRect g = screen->geometry();
            list.push_back({reinterpret_cast<std::uintptr_t>(screen), screen->name().toStdString(), g.x(), g.y(),
                            g.width(), g.height()});
        }
        return list;
    }

    void onChange(std::function<void()> changed) override {
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app) return;
        auto follow = [changed](QScreen* screen) {
            QObject::connect(screen, &QScreen::geometryChanged, screen, [changed](const QRect&) { changed(); });
        };
        for (QScreen* screen : QGuiApplication::screens()) follow(screen);
        QObject::connect(app, &QGuiApplication::screenAdded, app, [changed, follow](QScreen* screen) {
            follow(screen);
            changed();
        });
        // Queued: the list still holds the screen while the signal is emitted.
        QObject::connect(app, &QGuiApplication::screenRemoved, app, [changed](QScreen*) { changed(); },
                         Qt::QueuedConnection);
    }
};

// One display's lock screen: a frameless top-level that stays on top, is
// shown without activating the app, takes no focus and, bypassing the
// window manager, cannot be moved and sits above docks and panels.
class LockdownPanel final : public QWidget {
public:
    LockdownPanel(const LockdownScreen& screen, LockdownModel& model)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus),
          screenId(screen.id) {
        setObjectName("LockdownPanel");
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet("#LockdownPanel { background: black; }");
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle("Mirelane lock screen");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new LockdownOverlayView(model, this);
        layout->addWidget(view);
        place(screen);
    }

    void place(const LockdownScreen& screen) {
        const QRect wanted(screen.x, screen.y, screen.width, screen.height);
        setFixedSize(wanted.size());
        if (geometry() != wanted) setGeometry(wanted);
    }

    const std::uintptr_t screenId;
    LockdownOverlayView* view = nullptr;
};

}  // namespace

struct LockdownOverlayController::Impl {
    std::unique_ptr<LockdownScreens> screens;
    LockdownModel model;
    std::vector<LockdownPanel*> panels;
    // Whether the last status asked for the lock screens: display changes
    // are followed only then.
    bool locked = false;
    bool bound = false;

    void show() {
        locked = true;
        const std::vector<LockdownScreen> current = screens->screens();
        // Panels of displays that are gone go first.
        std::erase_if(panels, [&](LockdownPanel* panel) {
            const bool attached = std::any_of(current.begin(), current.end(),
                                              [&](const LockdownScreen& s) { return s.id == panel->screenId; });
            if (!attached) {
                panel->hide();
                delete panel;
            }
            return !attached;
        });
        std::vector<LockdownPanel*> ordered;
        for (const LockdownScreen& screen : current) {
            auto found = std::find_if(panels.begin(), panels.end(),
                                      [&](LockdownPanel* panel) { return panel->screenId == screen.id; });
            if (found != panels.end()) {
                (*found)->place(screen);
                ordered.push_back(*found);
            } else {
                ordered.push_back(new LockdownPanel(screen, model));
            }
        }
        panels = std::move(ordered);
        for (LockdownPanel* panel : panels) {
            if (!panel->isVisible()) panel->show();
            panel->raise();
        }
    }

    // The model first, so a new panel already shows the current reason.
    void update(const std::optional<DaemonStatus>& status) {
        model.setReason(status ? status->lockdownReason : std::nullopt);
        model.setMinutesRemaining(status ? status->lockdownMinutesRemaining : std::nullopt);
        model.setEndsAt(status ? status->lockdownEndsAt : std::nullopt);
        if (status && status->lockdownActive) {
            show();
        } else {
            hide();
        }
    }

    void hide() {
        locked = false;
        for (LockdownPanel* panel : panels) {
            panel->hide();
            delete panel;
        }
        panels.clear();
    }
};

LockdownOverlayController& LockdownOverlayController::shared() {
    static auto* controller = new LockdownOverlayController();
    return *controller;
}

LockdownOverlayController::LockdownOverlayController(std::unique_ptr<LockdownScreens> screens)
    : impl_(std::make_shared<Impl>()) {
    impl_->screens = screens ? std::move(screens) : LockdownScreens::application();
    std::weak_ptr<Impl> weak = impl_;
    impl_->screens->onChange([weak] {
        auto self = weak.lock();
        if (self && self->locked) self->show();
    });
}

LockdownOverlayController::~LockdownOverlayController() { impl_->hide(); }

std::unique_ptr<LockdownScreens> LockdownScreens::application() { return std::make_unique<ApplicationScreens>(); }

void LockdownOverlayController::bind(DaemonClient& client) {
    if (impl_->bound) return;
    impl_->bound = true;
    std::weak_ptr<Impl> weak = impl_;
    DaemonClient* source = &client;
    client.addObserver([weak, source](DaemonClient::Field field) {
        if (field != DaemonClient::Field::status) return;
        if (auto self = weak.lock()) self->update(source->status());
    });
    // The status the client already holds counts as the first one.
    client.executor()->post([weak, source] {
        if (auto self = weak.lock()) self->update(source->status());
    });
}

bool LockdownOverlayController::isBound() const { return impl_->bound; }
void LockdownOverlayController::update(const std::optional<DaemonStatus>& status) { impl_->update(status); }
void LockdownOverlayController::show() { impl_->show(); }
void LockdownOverlayController::hide() { impl_->hide(); }
LockdownModel& LockdownOverlayController::model() { return impl_->model; }

std::vector<QWidget*> LockdownOverlayController::panels() const {
    return std::vector<QWidget*>(impl_->panels.begin(), impl_->panels.end());
}

std::vector<LockdownOverlayView*> LockdownOverlayController::views() const {
    std::vector<LockdownOverlayView*> list;
    for (LockdownPanel* panel : impl_->panels) list.push_back(panel->view);
    return list;
}

}  // namespace mirelane
