// The kid-account step of the setup wizard: the account list, the name rules
// of the two forms, and the account tasks behind its buttons and behind Next.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/schriter.h>
#include <unicode/unistr.h>

#include <memory>
#include <regex>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

namespace {

constexpr std::size_t kMaxAccountNameLength = 31;
constexpr std::size_t kMinPasswordCharacters = 4;
constexpr const char* kPatternMessage =
    "Account name must start with a lowercase letter; use only a\u2013z, 0\u20139, dot, dash, underscore.";

bool isQuietCancel(const DaemonRequestError& error) {
    const DaemonClientError* client = error.clientError();
    if (!client) return false;
    const auto* http = client->asHTTPError();
    return http && http->status == 401;
}

}  // namespace

// --- Name rules -------------------------------------------------------------

std::string SetupWizardVM::deriveAccountName(std::string_view fullName) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(fullName.data(), static_cast<int32_t>(fullName.size())));
    // The root locale: the proposal must not depend on the user's language.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    for (int32_t i = 0; i < text.length() && out.size() < kMaxAccountNameLength;) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    }
    return out;
}

bool SetupWizardVM::matchesAccountNamePattern(std::string_view name) {
    static const std::regex pattern("^[a-z][a-z0-9._-]{0,30}$");
    return std::regex_match(name.begin(), name.end(), pattern);
}

std::size_t SetupWizardVM::characterCount(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) return static_cast<std::size_t>(unicode.countChar32());
    characters->setText(unicode);
    std::size_t count = 0;
    for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
    return count;
}

std::string SetupWizardVM::trimmedOfSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

const MacUser* SetupWizardVM::listedUser(const std::string& name) const {
    for (const auto& user : state().macUsers) {
        if (user.username == name) return &user;
    }
    return nullptr;
}

std::optional<std::string> SetupWizardVM::listedFullName(const std::string& name) const {
    const MacUser* user = listedUser(name);
    if (!user) return std::nullopt;
    return user->fullName;
}

std::optional<std::string> SetupWizardVM::newAccountValidationMessage() const {
    const State& s = state();
    if (s.newAccountFullName.empty() && s.newAccountUsername.empty() && s.newAccountPassword.empty()) return std::nullopt;
    if (trimmedOfSpacesAndTabs(s.newAccountFullName).empty()) return std::string("Full name is required.");
    if (!matchesAccountNamePattern(s.newAccountUsername)) return std::string(kPatternMessage);
    if (listedUser(s.newAccountUsername)) {
        return "An account named \"" + s.newAccountUsername + phrase(Phrase::accountExists);
    }
    if (characterCount(s.newAccountPassword) < kMinPasswordCharacters) {
        return std::string("Password must be at least 4 characters.");
    }
    return std::nullopt;
}

bool SetupWizardVM::canCreateAccount() const {
    const State& s = state();
    return !trimmedOfSpacesAndTabs(s.newAccountFullName).empty() && !s.newAccountUsername.empty() &&
           characterCount(s.newAccountPassword) >= kMinPasswordCharacters && !newAccountValidationMessage();
}

bool SetupWizardVM::parentFormValid() const {
    const State& s = state();
    return !trimmedOfSpacesAndTabs(s.parentFullName).empty() && matchesAccountNamePattern(s.parentUsername) &&
           !listedUser(s.parentUsername) && characterCount(s.parentPassword) >= kMinPasswordCharacters &&
           s.selectedUser != s.parentUsername;
}

// --- The form fields ----------------------------------------------------------

void SetupWizardVM::setNewAccountFullName(std::string text) {
    State& s = mutableState();
    s.newAccountFullName = std::move(text);
    if (!s.newAccountUsernameEdited) s.newAccountUsername = deriveAccountName(s.newAccountFullName);
    notifyChanged();
}

void SetupWizardVM::editNewAccountUsername(std::string text) {
    State& s = mutableState();
    s.newAccountUsername = std::move(text);
    s.newAccountUsernameEdited = true;
    notifyChanged();
}

void SetupWizardVM::setNewAccountPassword(std::string text) {
    mutableState().newAccountPassword = std::move(text);
    notifyChanged();
}

void SetupWizardVM::setParentFullName(std::string text) {
    State& s = mutableState();
    s.parentFullName = std::move(text);
    if (!s.parentUsernameEdited) s.parentUsername = deriveAccountName(s.parentFullName);
    notifyChanged();
}

void SetupWizardVM::editParentUsername(std::string text) {
    State& s = mutableState();
    s.parentUsername = std::move(text);
    s.parentUsernameEdited = true;
    notifyChanged();
}

void SetupWizardVM::setParentPassword(std::string text) {
    mutableState().parentPassword = std::move(text);
    notifyChanged();
}

// --- The list, the probe, the hand-off -----------------------------------------

void SetupWizardVM::loadMacUsers(std::function<void()> then) {
    State& s = mutableState();
    if (then) afterListing_.push_back(std::move(then));
    if (s.macUsersLoading) return;
    s.macUsersLoading = true;
    notifyChanged();
    // The listing runs the directory tool once per question: never on the
    // executor, whose window would freeze meanwhile.
    auto list = kid_.listMacUsers;
    if (!list) list = [] { return readMacUsers(); };
    auto background = kid_.runInBackground;
    if (!background) background = [](std::function<void()> work) { Dispatcher::shared().post(std::move(work)); };
    std::weak_ptr<void> alive = lifetime();
    std::shared_ptr<MainExecutor> main = executor();
    background([this, alive, list = std::move(list), main] {
        auto answer = list();
        main->post([this, alive, answer = std::move(answer)]() mutable {
            if (!alive.lock()) return;
            State& st = mutableState();
            st.macUsersLoading = false;
            if (answer) {
                st.macUsers = std::move(*answer);
                st.accountList = State::AccountList::read;
            } else {
                // Nobody listed rather than a stale list: an administrator
                // must never pass for a standard account.
                st.macUsers.clear();
                st.accountList = State::AccountList::unreadable;
            }
            if (st.selectedUser) {
                const MacUser* user = listedUser(*st.selectedUser);
                if (user && !user->isAdmin) st.errorMessage.reset();
            }
            notifyChanged();
            auto waiting = std::move(afterListing_);
            afterListing_.clear();
            for (auto& next : waiting) {
                if (!alive.lock()) return;
                next();
            }
        });
    });
}

std::optional<SetupWizardVM::AccountListNotice> SetupWizardVM::accountListNotice() const {
    const State& s = state();
    if (s.accountList == State::AccountList::unreadable) {
        return AccountListNotice{true, phrase(Phrase::accountsUnreadableTitle),
                                 phrase(Phrase::accountsUnreadableAdvice)};
    }
    if (s.accountList == State::AccountList::read && s.macUsers.empty()) {
        return AccountListNotice{false, phrase(Phrase::noAccountsTitle), phrase(Phrase::noAccountsAdvice)};
    }
    return std::nullopt;
}

void SetupWizardVM::startFileVaultProbe() {
    State& s = mutableState();
    if (s.fvProbeStarted) return;
    s.fvProbeStarted = true;
    std::weak_ptr<void> alive = lifetime();
    appState().daemonClient().fetchFileVaultStatus([this, alive](DaemonClient::Result<FileVaultStatusResponse> reply) {
        if (!alive.lock() || !reply) return;
        mutableState().fvStatus = *reply;
        notifyChanged();
    });
}

bool SetupWizardVM::selectedUserIsAdmin() const {
    const auto& selected = state().selectedUser;
    if (!selected) return false;
    const MacUser* user = listedUser(*selected);
    return user && user->isAdmin;
}

bool SetupWizardVM::needsSettingsHandoff() const {
    const State& s = state();
    if (s.installMethod == InstallMethod::mdm || !diskUnlockFollowsAccounts()) return false;
    UserDefaults& defaults = kid_.userDefaults ? *kid_.userDefaults : UserDefaults::standard();
    if (defaults.boolean(kForceSettingsHandoffKey)) return true;
    return s.fvStatus && s.fvStatus->fileVaultEnabled && !s.fvStatus->bootstrapTokenEscrowed;
}

void SetupWizardVM::openUsersAndGroups() {
    // A desktop without users settings (or a failure to start them) leaves
    // the parent a sentence on how to add the account instead.
    const bool opened = kid_.workspace && kid_.workspace->openURL(kUsersAndGroupsURL).has_value();
    if (opened == !state().usersSettingsUnavailable) return;
    mutableState().usersSettingsUnavailable = !opened;
    notifyChanged();
}

std::optional<std::string> SetupWizardVM::usersSettingsAdvice() const {
    if (!state().usersSettingsUnavailable) return std::nullopt;
    return phrase(Phrase::usersSettingsMissing);
}

void SetupWizardVM::startSettingsHandoff() {
    mutableState().settingsHandoffStarted = true;
    notifyChanged();
    openUsersAndGroups();
}

void SetupWizardVM::showLoginWindow() {
    if (kid_.console) kid_.console->showLoginWindow();
}

// --- The account tasks ------------------------------------------------------------

void SetupWizardVM::ensureSetupAdminToken(std::function<void(std::expected<std::string, DaemonRequestError>)> done) {
    if (const auto& token = state().setupAdminToken) return done(*token);
    std::weak_ptr<void> alive = lifetime();
    appState().daemonClient().acquireAdminAuth(
        phrase(Phrase::adminPrompt), false, [this, alive, done = std::move(done)](DaemonClient::Result<std::string> token) {
            if (!alive.lock()) return;
            if (token) mutableState().setupAdminToken = *token;
            done(std::move(token));
        });
}

void SetupWizardVM::applyQuietCancelRule(const DaemonRequestError& error) {
    State& s = mutableState();
    s.isProcessing = false;
    // A cancelled password dialog shows nothing: the busy label goes back.
    if (!isQuietCancel(error)) s.errorMessage = error.localizedDescription();
    notifyChanged();
}

void SetupWizardVM::createStandardAccount() {
    State& s = mutableState();
    if (auto message = newAccountValidationMessage()) {
        s.errorMessage = std::move(message);
        notifyChanged();
        return;
    }
    SetupRequest request;
    request.action = SetupAction::createKidAccount;
    request.kidAccountUsername = s.newAccountUsername;
    request.kidAccountFullName = trimmedOfSpacesAndTabs(s.newAccountFullName);
    request.kidAccountPassword = s.newAccountPassword;
    s.errorMessage.reset();
    s.isProcessing = true;
    notifyChanged();
    std::weak_ptr<void> alive = lifetime();
    ensureSetupAdminToken([this, alive, request = std::move(request)](std::expected<std::string, DaemonRequestError> token) {
        if (!token) return applyQuietCancelRule(token.error());
        appState().daemonClient().setup(request, *token, [this, alive, request](DaemonClient::Result<SetupResponse> reply) {
            if (!alive.lock()) return;
            // A plain token is accepted once: the next task asks again.
            mutableState().setupAdminToken.reset();
            if (!reply) return applyQuietCancelRule(reply.error());
            if (!reply->success) {
                State& st = mutableState();
                st.isProcessing = false;
                st.errorMessage = reply->error.value_or("");
                notifyChanged();
                return;
            }
            applyCreatedAccount(*request.kidAccountUsername, *request.kidAccountFullName);
            loadMacUsers();
        });
    });
}

void SetupWizardVM::applyCreatedAccount(const std::string& username, const std::string& fullName) {
    State& s = mutableState();
    if (!listedUser(username)) s.macUsers.insert(s.macUsers.begin(), MacUser{username, fullName, false});
    s.selectedUser = username;
    s.newAccountFullName.clear();
    s.newAccountUsername.clear();
    s.newAccountPassword.clear();
    s.newAccountUsernameEdited = false;
    s.isProcessing = false;
    notifyChanged();
}

void SetupWizardVM::runConversion(SetupRequest request, std::string fallbackError) {
    State& s = mutableState();
    s.errorMessage.reset();
    s.isProcessing = true;
    notifyChanged();
    std::weak_ptr<void> alive = lifetime();
    ensureSetupAdminToken([this, alive, request = std::move(request),
                           fallbackError = std::move(fallbackError)](std::expected<std::string, DaemonRequestError> token) mutable {
        if (!token) return applyQuietCancelRule(token.error());
        const bool withParent = request.parentAccountUsername.has_value();
        if (withParent) {
            // Read after the password dialog: what the form holds now.
            request.parentAccountUsername = state().parentUsername;
            request.parentAccountPassword = state().parentPassword;
        }
        const std::string kid = *request.kidAccountUsername;
        const std::optional<std::string> kidName = request.kidAccountFullName;
        appState().daemonClient().setup(
            request, *token, [this, alive, kid, kidName, withParent, fallbackError](DaemonClient::Result<SetupResponse> reply) {
                if (!alive.lock()) return;
                mutableState().setupAdminToken.reset();
                if (!reply) return applyQuietCancelRule(reply.error());
                State& st = mutableState();
                st.isProcessing = false;
                if (!reply->success) {
                    st.errorMessage = reply->error ? *reply->error : fallbackError;
                    notifyChanged();
                    return;
                }
                // The password is not needed again: its form never shows again.
                if (withParent) st.parentPassword.clear();
                const bool named = kidName && !kidName->empty();
                std::vector<AppState::Field> fields{AppState::Field::kidAccountUsername};
                if (named) fields.push_back(AppState::Field::kidName);
                appState().update(fields, [kid, named, kidName](AppState::Fields& f) {
                    f.kidAccountUsername = kid;
                    if (named) f.kidName = *kidName;
                });
                st.conversionComplete = true;
                notifyChanged();
            });
    });
}

void SetupWizardVM::convertWithParentAccount() {
    const State& s = state();
    if (!parentFormValid() || !s.selectedUser) return;
    SetupRequest request;
    request.action = SetupAction::convertToKidAccount;
    request.kidAccountUsername = *s.selectedUser;
    request.kidAccountFullName = listedFullName(*s.selectedUser);
    request.parentAccountUsername = s.parentUsername;
    request.parentAccountFullName = trimmedOfSpacesAndTabs(s.parentFullName);
    request.parentAccountPassword = s.parentPassword;
    runConversion(std::move(request), "Conversion failed.");
}

void SetupWizardVM::convertAfterSettingsHandoff() {
    if (!state().selectedUser) return;
    changeState([](State& s) { s.isProcessing = true; });
    // The administrator account just made in System Settings is listed
    // before the request goes.
    loadMacUsers([this] {
        if (!state().selectedUser) {
            changeState([](State& s) { s.isProcessing = false; });
            return;
        }
        const std::string kid = *state().selectedUser;
        SetupRequest request;
        request.action = SetupAction::convertToKidAccount;
        request.kidAccountUsername = kid;
        request.kidAccountFullName = listedFullName(kid);
        runConversion(std::move(request),
                      phrase(Phrase::demoteFailed));
    });
}

void SetupWizardVM::registerKidAccount(std::string username) {
    State& s = mutableState();
    if (s.registrationInFlight) return;
    s.registrationInFlight = true;
    SetupRequest request;
    request.action = SetupAction::setKidAccount;
    request.kidAccountUsername = username;
    request.kidAccountFullName = listedFullName(username);
    const std::optional<std::string> kidName = request.kidAccountFullName;
    notifyChanged();
    std::weak_ptr<void> alive = lifetime();
    appState().daemonClient().setup(
        request, std::nullopt, [this, alive, username, kidName](DaemonClient::Result<SetupResponse> reply) {
            if (!alive.lock()) return;
            State& st = mutableState();
            st.registrationInFlight = false;
            if (!reply) {
                st.errorMessage = reply.error().localizedDescription();
            } else if (!reply->success) {
                st.errorMessage = reply->error ? *reply->error : std::string("Failed to set kid account.");
            } else {
                if (kidName && !kidName->empty()) {
                    appState().update({AppState::Field::kidName, AppState::Field::kidAccountUsername},
                                      [name = *kidName, username](AppState::Fields& f) {
                                          f.kidName = name;
                                          f.kidAccountUsername = username;
                                      });
                }
                ++st.currentStep;
            }
            notifyChanged();
        });
}

// --- Texts ------------------------------------------------------------------------

std::string SetupWizardVM::adminPanelTitle() const {
    const auto& selected = state().selectedUser;
    std::string name = "this account";
    if (selected) name = listedFullName(*selected).value_or(*selected);
    return name + " is an administrator account";
}

std::string SetupWizardVM::completionKidLine() const {
    const auto& selected = state().selectedUser;
    std::string kid = "Your child";
    if (selected) kid = listedFullName(*selected).value_or(kid);
    return kid + "'s account is now a standard account \u2014 all its data was kept.";
}

std::string SetupWizardVM::completionParentLine() const {
    const auto& parent = state().parentUsername;
    if (parent.empty()) return "Your new administrator account was created.";
    return "Administrator account \u201C" + parent + "\u201D was created.";
}

bool SetupWizardVM::completionShowsFileVaultNote() const {
    const auto& fv = state().fvStatus;
    return fv && fv->fileVaultEnabled && diskUnlockFollowsAccounts() && !needsSettingsHandoff();
}

std::string SetupWizardVM::alreadySetLine() const {
    const AppState::Fields f = appState().fields();
    std::string name = "Your child";
    if (f.kidName) name = *f.kidName;
    else if (f.kidAccountUsername) name = *f.kidAccountUsername;
    return name + "'s account is set up as a standard account.";
}

}  // namespace mirelane
