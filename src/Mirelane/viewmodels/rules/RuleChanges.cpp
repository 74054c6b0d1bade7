#include "Mirelane/viewmodels/rules/RuleChanges.h"

#include "Mirelane/core/AppState.h"

namespace mirelane::rulechanges {

namespace {
void reportFailure(AppState& app, const DaemonRequestError& error) {
    std::string text = error.localizedDescription();
    app.update({AppState::Field::daemonError}, [text = std::move(text)](AppState::Fields& f) { f.daemonError = text; });
}
}  // namespace

void authorizedThen(AppState& app, std::string prompt, Send send) {
    AppState* state = &app;
    app.daemonClient().acquireAdminAuth(
        std::move(prompt), false, [state, send = std::move(send)](DaemonClient::Result<std::string> token) {
            if (!token) return reportFailure(*state, token.error());
            send(*state, std::move(*token), [state](DaemonClient::Result<void> done) {
                if (!done) reportFailure(*state, done.error());
            });
        });
}

}  // namespace mirelane::rulechanges
