#include "Mirelane/viewmodels/dashboard/CompetitionModeVM.h"

#include <unicode/datefmt.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelaneApple/api/DisarmRequest.h"

namespace mirelane {

namespace {

icu::Locale localeFor(const std::string& name) {
    return name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isUnauthorized(const DaemonRequestError& error) {
    const DaemonClientError* client = error.clientError();
    const auto* http = client ? client->asHTTPError() : nullptr;
    return http && http->status == 401;
}

}  // namespace

std::string CompetitionModeVM::startPrompt(int hours) {
    return "Starting Competition Mode will pause content filtering and app blocking for " + std::to_string(hours) +
           " hours so tools like Discord and Google Chat work unrestricted. Family DNS, SafeSearch, and browser "
           "lockdown stay on. Mirelane will rearm itself automatically at the end. Confirm you're the parent.";
}

std::string CompetitionModeVM::timeOfDayText(Date when, const std::string& locale) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, localeFor(locale)));
    if (!format) return "";
    const double millis =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    icu::UnicodeString text;
    format->format(millis, text);
    return utf8(text);
}

std::string CompetitionModeVM::timeLeftText(std::chrono::seconds left, const std::string& locale) {
    const std::int64_t total = std::max<std::int64_t>(0, left.count()) / 60;
    const std::int64_t hours = total / 60;
    const std::int64_t minutes = total % 60;
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(localeFor(locale), UMEASFMT_WIDTH_SHORT, status);
    if (U_FAILURE(status)) {
        return hours > 0 ? std::to_string(hours) + " h " + std::to_string(minutes) + " min"
                         : std::to_string(minutes) + " min";
    }
    std::vector<icu::Measure> measures;
    if (hours > 0) measures.emplace_back(icu::Formattable(static_cast<int64_t>(hours)), icu::MeasureUnit::createHour(status), status);
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(minutes)), icu::MeasureUnit::createMinute(status), status);
    icu::UnicodeString text;
    icu::FieldPosition position;
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status)) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    return utf8(text);
}

CompetitionModeVM::CardLook CompetitionModeVM::cardFor(const std::optional<std::string>& transitioning,
                                                       bool competitionMode, std::optional<Date> expiresAt, Date now,
                                                       const std::string& locale) {
    CardLook look;
    if (transitioning) {
        look.card = Card::transition;
        look.icon = "trophy.fill";
        look.tint = "orange";
        if (*transitioning == kStarting) {
            look.title = "Starting Competition Mode\u2026";
            look.detail = "Relaxing the content filter and app-launch blocking \u2014 this takes a moment to reach "
                          "every enforcement layer.";
            look.badge = "Starting\u2026";
        } else {
            look.title = "Restoring protections\u2026";
            look.detail = "Reloading policies across all extensions and closing any blocked apps that slipped in "
                          "during Competition Mode.";
            look.badge = "Rearming\u2026";
        }
        return look;
    }
    if (competitionMode && expiresAt) {
        look.card = Card::active;
        look.icon = "trophy.fill";
        look.tint = "orange";
        look.title = "Competition Mode is ON";
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiresAt - now);
        // What the start card promised: only these two pause.
        look.detail = "Content filtering and app blocking paused until " + timeOfDayText(*expiresAt, locale) +
                      " \u00B7 rearms in " + timeLeftText(left, locale);
        look.button = "Rearm now";
        look.fullHeightDetail = false;
        return look;
    }
    look.card = Card::start;
    look.title = "Competition Mode";
    look.detail = "Pause content filtering and app blocking for 6 hours \u2014 tournament, exam, or family movie "
                  "night. Family DNS, SafeSearch, and browser lockdown stay on. Mirelane rearms itself "
                  "automatically.";
    look.button = "Start (6 hours)";
    return look;
}

struct CompetitionModeVM::Impl : std::enable_shared_from_this<Impl> {
    AppState* app = nullptr;
    const Clock* clock = nullptr;
    std::string locale;
    State state;
    std::vector<std::function<void()>> observers;
    // The mode of the last status seen, to tell a change from a repeat.
    bool lastMode = false;
    // Numbers the transitions, so that a late reply or time limit of an
    // earlier one leaves a newer one alone.
    std::uint64_t attempt = 0;
    bool postSucceeded = false;
    std::shared_ptr<MainExecutor::Scheduled> limit;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }

    void endTransition() {
        state.transitioning.reset();
        postSucceeded = false;
        if (limit) limit->cancel();
        limit.reset();
    }

    void onStatus() {
        const bool mode = app->fields().competitionMode;
        const bool changed = mode != lastMode;
        lastMode = mode;
        if (state.transitioning) {
            const bool target = *state.transitioning == kStarting;
            if (mode == target && (changed || postSucceeded)) endTransition();
        }
        notify();
    }

    // A failure of the prompt or of the POST: the transition ends; 401 is
    // silent; else a start opens the page's alert and a stop sets the app's
    // error. The app state outlives the page, the page's fields may not.
    static void fail(const std::weak_ptr<Impl>& weak, AppState* app, bool enable, std::optional<std::uint64_t> of,
                     const DaemonRequestError& error) {
        auto self = weak.lock();
        if (self && (!of || *of == self->attempt)) self->endTransition();
        if (isUnauthorized(error)) {
            if (self) self->notify();
            return;
        }
        const std::string text = error.localizedDescription();
        if (enable) {
            if (!self) return;
            self->state.errorMessage = text;
            self->state.showError = true;
        } else {
            app->update({AppState::Field::daemonError}, [text](AppState::Fields& f) { f.daemonError = text; });
        }
        if (self) self->notify();
    }

    void run(bool enable, std::string prompt) {
        std::weak_ptr<Impl> weak = weak_from_this();
        AppState* state = app;
        app->daemonClient().acquireAdminAuth(
            std::move(prompt), false, [weak, state, enable](DaemonClient::Result<std::string> token) {
                if (!token) return fail(weak, state, enable, std::nullopt, token.error());
                std::uint64_t number = 0;
                if (auto self = weak.lock()) {
                    self->endTransition();
                    number = ++self->attempt;
                    self->state.transitioning = enable ? kStarting : kStopping;
                    self->notify();
                }
                DisarmRequest body;
                body.enabled = enable;
                if (enable) body.durationMinutes = std::int64_t{kHours} * 60;
                // An approved change is sent even when the page has gone meanwhile.
                state->daemonClient().disarm(
                    body, *token, [weak, state, enable, number](DaemonClient::Result<SetupResponse> reply) {
                        if (!reply) return fail(weak, state, enable, number, reply.error());
                        state->daemonClient().startFastPolling();
                        auto self = weak.lock();
                        if (!self || number != self->attempt || !self->state.transitioning) return;
                        self->postSucceeded = true;
                        if (state->fields().competitionMode == enable) {
                            self->endTransition();
                            return self->notify();
                        }
                        self->limit = state->daemonClient().executor()->postAfter(kTransitionLimit, [weak, number] {
                            auto me = weak.lock();
                            if (!me || number != me->attempt || !me->state.transitioning) return;
                            me->endTransition();
                            me->notify();
                        });
                    });
            });
    }
};

CompetitionModeVM::CompetitionModeVM(Environment environment) : impl_(std::make_shared<Impl>()) {
    impl_->app = environment.appState;
    impl_->clock = environment.clock ? environment.clock : &Clock::system();
    impl_->locale = std::move(environment.locale);
    impl_->lastMode = impl_->app->fields().competitionMode;
    std::weak_ptr<Impl> weak = impl_;
    impl_->app->addObserver([weak](AppState::Field field) {
        if (field != AppState::Field::competitionMode && field != AppState::Field::competitionModeExpiresAt) return;
        auto self = weak.lock();
        if (!self) return;
        if (field == AppState::Field::competitionMode) return self->onStatus();
        self->notify();
    });
}

CompetitionModeVM::~CompetitionModeVM() {
    if (impl_->limit) impl_->limit->cancel();
}

const CompetitionModeVM::State& CompetitionModeVM::state() const { return impl_->state; }

CompetitionModeVM::CardLook CompetitionModeVM::card() const {
    const AppState::Fields f = impl_->app->fields();
    return cardFor(impl_->state.transitioning, f.competitionMode, f.competitionModeExpiresAt, impl_->clock->now(),
                   impl_->locale);
}

void CompetitionModeVM::start() { impl_->run(true, startPrompt(kHours)); }
void CompetitionModeVM::stop() { impl_->run(false, kStopPrompt); }

void CompetitionModeVM::dismissError() {
    impl_->state.showError = false;
    impl_->notify();
}

void CompetitionModeVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

}  // namespace mirelane
