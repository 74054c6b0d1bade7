#include "Mirelane/viewmodels/rules/RuleChanges.h"

#include "Mirelane/core/AppState.h"

namespace mirelane::rulechanges {

namespace {
void reportFailure(AppState& app, const DaemonRequestError& error) {
    std::string text = error.localizedDescription();
    app.update({AppState::Field::daemonError}, [text = std::move(text)](AppState::Fields& f) { f.daemonError = text; });
}
}  // namespace

void authorizedThen(AppState& app, std::string prompt, Send send, Finished finished) {
    AppState* state = &app;
    auto end = [finished = std::move(finished)](bool accepted) {
        if (finished) finished(accepted);
    };
    app.daemonClient().acquireAdminAuth(
        std::move(prompt), false, [state, send = std::move(send), end](DaemonClient::Result<std::string> token) {
            if (!token) {
                reportFailure(*state, token.error());
                return end(false);
            }
            send(*state, std::move(*token), [state, end](DaemonClient::Result<void> done) {
                if (!done) {
                    reportFailure(*state, done.error());
                    return end(false);
                }
                state->daemonClient().refreshRules([end] { end(true); });
            });
        });
}

}  // namespace mirelane::rulechanges
