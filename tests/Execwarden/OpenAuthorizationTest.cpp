// Opens decided by the guard itself, with the file's own descriptor as a
// kernel source gives it: a program whose launch is refused cannot be opened
// either (the loader's way round a launch), which answers the source may keep,
// and when the kept ones are to be forgotten.

#include <fcntl.h>
#include <unistd.h>

#include "ExecwardenFixture.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane::execwarden::testing {
namespace {

using nlohmann::json;

constexpr const char* kElf = "\x7f" "ELF a blocked program";

}  // namespace
}  // namespace mirelane::execwarden::testing

namespace mirelane {
void PrintTo(const AuthAnswer& a, std::ostream* os) {
    *os << "{flags " << (a.flags ? std::to_string(*a.flags) : "none") << ", cache " << a.cache << "}";
}
}  // namespace mirelane

namespace mirelane::execwarden::testing {
namespace {

class OpenAuthorizationTest : public ExecwardenFixture {
protected:
    // An open of `path` (under the root) by `process`, carrying the file's descriptor.
    std::optional<AuthAnswer> open(const std::string& path, AuthProcess process, std::uint32_t flags = authopen::kRead) {
        const auto file = std::filesystem::path(r(path));
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << file;
        AuthMessage message;
        message.kind = AuthKind::open;
        message.path = file.string();
        message.openFlags = flags;
        message.process = std::move(process);
        message.fileDescriptor = fd.get();
        return source->deliver(message);
    }
    static AuthProcess user(std::optional<std::string> teamId = std::nullopt) {
        return AuthProcess{.pid = 700, .realUid = 501, .executable = "/usr/bin/cp", .teamId = std::move(teamId)};
    }
    static AuthProcess root(std::optional<std::string> teamId = std::nullopt) {
        return AuthProcess{.pid = 1, .realUid = 0, .executable = "/usr/bin/cp", .teamId = std::move(teamId)};
    }

    static AuthAnswer refused() { return AuthAnswer{.result = std::nullopt, .flags = 0u, .cache = false}; }
    static AuthAnswer allowed(bool keep) {
        return AuthAnswer{.result = std::nullopt, .flags = authopen::kAllFlags, .cache = keep};
    }
};

TEST_F(OpenAuthorizationTest, ABlockedProgramIsOpenedOnlyByRootOrTheProduct) {
    program("{root}/Users/kid/Downloads/game", kElf, json{{"teamId", "GAMETEAM01"}});
    program("{root}/Users/kid/Downloads/game.sh", "#!/bin/sh\necho blocked\n", json{{"teamId", "GAMETEAM01"}});
    program("{root}/Users/kid/Downloads/firefox", "\x7f" "ELF a browser", json{{"teamId", "MOZILLA001"}, {"signingId", "org.mozilla.firefox"}});
    program("{root}/Users/kid/Downloads/notes.txt", "not a program", json{{"teamId", "GAMETEAM01"}});
    program("{root}/Users/kid/Downloads/other", "\x7f" "ELF another program", json{{"teamId", "OTHERTEAM1"}});
    program("{root}/Users/kid/Downloads/unsigned", "\x7f" "ELF nobody's");
    program("{root}/Users/kid/Downloads/chrome", "\x7f" "ELF by Google", json{{"teamId", "EQHXZ8M8AV"}});
    policy(R"({"blockedTeamIds":["GAMETEAM01","EQHXZ8M8AV"],"blockedBrowserBundleIds":["org.mozilla.firefox"]})");

    struct Case {
        std::string name, path;
        AuthProcess process;
        AuthAnswer answer;
    };
    const Case cases[] = {
        {"a blocked program", "{root}/Users/kid/Downloads/game", user(), refused()},
        {"a blocked script", "{root}/Users/kid/Downloads/game.sh", user(), refused()},
        {"a blocked browser by its signing identifier", "{root}/Users/kid/Downloads/firefox", user(), refused()},
        {"root's own tools", "{root}/Users/kid/Downloads/game", root(), allowed(false)},
        {"the product, run by root", "{root}/Users/kid/Downloads/game", root(kOwnTeam), allowed(false)},
        {"the product's program run by a user (a library preloaded)", "{root}/Users/kid/Downloads/game",
         user(kOwnTeam), refused()},
        {"a document whose bytes the table names", "{root}/Users/kid/Downloads/notes.txt", user(), allowed(true)},
        {"a program of another team", "{root}/Users/kid/Downloads/other", user(), allowed(true)},
        {"an unsigned program", "{root}/Users/kid/Downloads/unsigned", user(), allowed(true)},
        {"an exempt team is never blocked", "{root}/Users/kid/Downloads/chrome", user(), allowed(true)},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.path, c.process), c.answer) << c.name;
    EXPECT_EQ(log.messages("Blocked opening a blocked program: " + r("{root}/Users/kid/Downloads/game") +
                           " (GAMETEAM01) by pid=700 caller=/usr/bin/cp")
                  .size(),
              2u) << "the user's, and the product's program run by the user";
    EXPECT_TRUE(events().empty()) << "an open refused is no launch: nothing for the parents";
    // Counted as refusals all the same: the loader's way round a launch.
    EXPECT_EQ(warden->counters().blocksTotal, 4);
    EXPECT_EQ(warden->counters().lastBlockedPath, r("{root}/Users/kid/Downloads/game"));

    // Paused enforcement blocks nothing.
    policy(R"({"blockedTeamIds":["GAMETEAM01"],"dormantMode":true})");
    EXPECT_EQ(open("{root}/Users/kid/Downloads/game", user()), allowed(true));
}

TEST_F(OpenAuthorizationTest, OnlyAnswersThatHoldForEveryoneMayBeKept) {
    program("{root}/Users/kid/notes.txt", "notes");
    mirelane::testing::overwriteFile(Paths::appSupport() / "es_policy.json", R"({"blockedTeamIds":[],"tamperProtection":true})");
    warden->loadESPolicy();
    // A guarded file: who opens it, and how, decides every time.
    EXPECT_EQ(open("{root}/Library/Application Support/Mirelane/es_policy.json", user()), allowed(false));
    EXPECT_EQ(open("{root}/Users/kid/notes.txt", user()), allowed(true));
    policy(R"({"blockedTeamIds":[]})");
    EXPECT_EQ(open("{root}/Library/Application Support/Mirelane/es_policy.json", user()), allowed(true))
        << "with the guard off";
}

TEST_F(OpenAuthorizationTest, TheOpenerIsReadOnlyWhereARuleTurnsOnIt) {
    program("{root}/Users/kid/notes.txt", "notes");
    program("{root}/Users/kid/Downloads/game", kElf, json{{"teamId", "GAMETEAM01"}});
    policy(R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true})");
    int reads = 0;
    auto deferred = [&](const std::string& path, std::uint32_t flags) {
        const auto file = std::filesystem::path(r(path));
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        AuthMessage message;
        message.kind = AuthKind::open;
        message.path = file.string();
        message.fileDescriptor = fd.get();
        message.readDetails = [&reads, flags](AuthMessage& m) {
            ++reads;
            m.process = user();
            m.openFlags = flags;
        };
        return source->deliver(message);
    };
    EXPECT_EQ(deferred("{root}/Users/kid/notes.txt", authopen::kRead), allowed(true));
    EXPECT_EQ(reads, 0) << "an ordinary open costs no look at the opener";
    EXPECT_EQ(deferred("{root}/Users/kid/Downloads/game", authopen::kRead), refused());
    EXPECT_EQ(reads, 1);
    const auto guarded = deferred("{root}/Library/Application Support/Mirelane/es_policy.json", authopen::kWrite);
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->flags, 0u) << "the write flag taken away";
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].app, "/usr/bin/cp") << "the tamper line names the opener read on demand";
}

TEST_F(OpenAuthorizationTest, KeptAnswersAreForgottenWhenWhatTheyFollowedChanges) {
    program("{root}/Users/kid/Downloads/game", kElf, json{{"teamId", "GAMETEAM01"}});
    policy(R"({"blockedTeamIds":["GAMETEAM01"]})");
    const int first = cacheClears;
    struct Step {
        std::string name, policy;
        bool clears;
    };
    const Step steps[] = {
        {"the same policy again", R"({"blockedTeamIds":["GAMETEAM01"]})", false},
        {"another blocked team", R"({"blockedTeamIds":["GAMETEAM01","OTHERTEAM1"]})", true},
        {"lockdown only", R"({"blockedTeamIds":["GAMETEAM01","OTHERTEAM1"],"lockdownMode":true})", false},
        {"enforcement paused", R"({"blockedTeamIds":["GAMETEAM01","OTHERTEAM1"],"lockdownMode":true,"dormantMode":true})", true},
        {"tamper guard on", R"({"blockedTeamIds":["GAMETEAM01","OTHERTEAM1"],"lockdownMode":true,"dormantMode":true,"tamperProtection":true})", true},
        {"another guarded path", R"({"blockedTeamIds":["GAMETEAM01","OTHERTEAM1"],"lockdownMode":true,"dormantMode":true,"tamperProtection":true,"protectedPathExtra":["/Users/kid/Secret"]})", true},
        {"another blocked browser", R"({"blockedTeamIds":["GAMETEAM01","OTHERTEAM1"],"lockdownMode":true,"dormantMode":true,"tamperProtection":true,"protectedPathExtra":["/Users/kid/Secret"],"blockedBrowserBundleIds":["org.mozilla.firefox"]})", true},
    };
    int expected = first;
    for (const auto& step : steps) {
        policy(step.policy);
        if (step.clears) ++expected;
        EXPECT_EQ(cacheClears, expected) << step.name;
    }

    // The signer table: a changed identity may block what was let through.
    warden->checkSignerTable();
    EXPECT_EQ(cacheClears, expected) << "the first look only notes where the table stands";
    warden->checkSignerTable();
    EXPECT_EQ(cacheClears, expected);
    program("{root}/Users/kid/Downloads/other", "\x7f" "ELF another", json{{"teamId", "OTHERTEAM1"}});
    warden->checkSignerTable();
    EXPECT_EQ(cacheClears, expected + 1);
}

// The kernel names no path of PATH_MAX or more: such a file comes with its
// descriptor alone. What it is still decides: its content, read through the
// descriptor, for launches and opens alike; and a write to it is guarded
// wherever it may lie under a protected folder (on that folder's filesystem).
TEST_F(OpenAuthorizationTest, AFileWhosePathCannotBeReadIsJudgedByWhatItIs) {
    program("{root}/Users/kid/Downloads/game", kElf, json{{"teamId", "GAMETEAM01"}});
    program("{root}/Users/kid/Downloads/firefox", "\x7f" "ELF a browser",
            json{{"teamId", "MOZILLA001"}, {"signingId", "org.mozilla.firefox"}});
    program("{root}/Users/kid/Downloads/unsigned", "\x7f" "ELF nobody's");
    program("{root}/Users/kid/notes.txt", "notes");
    policy(R"({"blockedTeamIds":["GAMETEAM01"],"blockedBrowserBundleIds":["org.mozilla.firefox"],"tamperProtection":true})");
    auto withoutPath = [&](const std::string& path, AuthKind kind, AuthProcess process, std::uint32_t flags) {
        const auto file = std::filesystem::path(path.starts_with("{root}") ? r(path) : path);
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << file;
        AuthMessage message;
        message.kind = kind;
        message.openFlags = flags;
        message.process = std::move(process);
        message.fileDescriptor = fd.get();
        return source->deliver(message);
    };
    const AuthAnswer launchRefused{.result = AuthResult::deny, .flags = std::nullopt, .cache = false};
    const AuthAnswer launchAllowed{.result = AuthResult::allow, .flags = std::nullopt, .cache = false};
    const AuthAnswer readOnly{.result = std::nullopt, .flags = authopen::kRead, .cache = false};
    struct Case {
        std::string name, path;
        AuthKind kind;
        AuthProcess process;
        std::uint32_t flags;
        AuthAnswer answer;
    };
    const Case cases[] = {
        {"a blocked program's launch", "{root}/Users/kid/Downloads/game", AuthKind::exec, user(), 0, launchRefused},
        {"root's launch of it", "{root}/Users/kid/Downloads/game", AuthKind::exec, root(), 0, launchRefused},
        {"a blocked browser's launch", "{root}/Users/kid/Downloads/firefox", AuthKind::exec, user(), 0, launchRefused},
        {"an unsigned program's launch", "{root}/Users/kid/Downloads/unsigned", AuthKind::exec, user(), 0, launchAllowed},
        {"the loader's open of a blocked program", "{root}/Users/kid/Downloads/game", AuthKind::open, user(),
         authopen::kRead, refused()},
        {"root's open of it", "{root}/Users/kid/Downloads/game", AuthKind::open, root(), authopen::kRead, allowed(false)},
        {"a write on a protected folder's filesystem", "{root}/Users/kid/notes.txt", AuthKind::open, root(),
         authopen::kRead | authopen::kWrite, readOnly},
        {"the product's write there", "{root}/Users/kid/notes.txt", AuthKind::open, root(kOwnTeam),
         authopen::kRead | authopen::kWrite, allowed(false)},
        {"the product's program run by a user writing there", "{root}/Users/kid/notes.txt", AuthKind::open,
         user(kOwnTeam), authopen::kRead | authopen::kWrite, readOnly},
        {"a read there", "{root}/Users/kid/notes.txt", AuthKind::open, root(), authopen::kRead, allowed(false)},
        {"a write on a filesystem no protected folder lies on", "/proc/self/stat", AuthKind::open, root(),
         authopen::kRead | authopen::kWrite, allowed(true)},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutPath(c.path, c.kind, c.process, c.flags), c.answer) << c.name;

    EXPECT_EQ(warden->counters().blocksTotal, 4) << "the three launches and the loader's open";
    const auto launches = events();
    ASSERT_GE(launches.size(), 3u);
    EXPECT_EQ(launches[0].cat, "launch");
    EXPECT_EQ(launches[0].app, "GAMETEAM01");
    EXPECT_EQ(launches[2].cat, "browser");
    EXPECT_EQ(warden->counters().lastBlockedPath, "(a path too long to read)");
    EXPECT_EQ(log.messages("Tamper blocked: open(write) on (a path too long to read) by pid=1 caller=/usr/bin/cp").size(),
              1u);

    // With the guard off, a write anywhere passes (and may be kept).
    policy(R"({"blockedTeamIds":["GAMETEAM01"]})");
    EXPECT_EQ(withoutPath("{root}/Users/kid/notes.txt", AuthKind::open, root(), authopen::kRead | authopen::kWrite),
              allowed(true));
}

// The signatures the simulated backend gives, but every file open is one the
// backend put off reading (as it does for an owner with too many files being
// read at once).
class NothingReadInTime final : public CodeSigning {
public:
    explicit NothingReadInTime(const CodeSigning& inner) : inner_(inner) {}
    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view path) const override {
        return inner_.identityOfFile(path);
    }
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int fd) const override {
        return inner_.identityOfOpenFile(fd);
    }
    std::expected<std::shared_ptr<const CodeSigningIdentity>, Unread> identityOfOpenFileIfRead(int) const override {
        return std::unexpected(Unread{});
    }
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t> token) const override {
        return inner_.infoForAuditToken(token);
    }

private:
    const CodeSigning& inner_;
};

// A program not read in time may be a blocked one: its launch and the
// loader's open of it are refused, and counted as every refusal is.
TEST_F(OpenAuthorizationTest, AProgramNotReadInTimeIsRefusedAndCounted) {
    program("{root}/Users/kid/Downloads/game", kElf, json{{"teamId", "GAMETEAM01"}});
    policy(R"({"blockedTeamIds":["GAMETEAM01"]})");
    NothingReadInTime unread(*signing);
    Execwarden guard(Execwarden::Dependencies{.codeSigning = unread,
                                              .clock = clock,
                                              .ownTeamId = kOwnTeam,
                                              .appendEvent = {},
                                              .heartbeatLog = [](const std::string&) {},
                                              .shortVersion = "1",
                                              .bundleVersion = "1"},
                     ExecwardenPaths::current(AppGroup::standard()));
    guard.loadESPolicy();
    guard.setClientAlive(true);
    SimAuthSource feed(SimAuthSource::Options{});
    ASSERT_TRUE(feed.start(kSubscribedKinds, [&](const AuthMessage& m, AuthResponder& a) { guard.handleESMessage(m, a); }));
    const auto path = r("{root}/Users/kid/Downloads/game");
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    AuthMessage launch{.kind = AuthKind::exec, .path = path, .process = user(), .fileDescriptor = fd.get()};
    EXPECT_EQ(feed.deliver(launch), (AuthAnswer{.result = AuthResult::deny, .flags = std::nullopt, .cache = false}));
    AuthMessage open{.kind = AuthKind::open, .path = path, .openFlags = authopen::kRead, .process = user(),
                     .fileDescriptor = fd.get()};
    EXPECT_EQ(feed.deliver(open), refused());
    EXPECT_EQ(guard.counters().blocksTotal, 2);
    EXPECT_EQ(guard.counters().lastBlockedPath, path);
}

// A program whose content may have changed while it was judged (a writer
// open when the judging began, or one that opened since) may not be what
// was judged: its launch and a reading open are refused to anyone but root,
// counted as refusals. An opener that writes is the writer itself; a file
// that is no program, or a policy that blocks nothing, is let through.
TEST_F(OpenAuthorizationTest, AProgramChangingWhileJudgedIsRefusedToUsers) {
    program("{root}/Users/kid/mine", "\x7f" "ELF a program of the kid's own");
    program("{root}/Users/kid/mine.sh", "#!/bin/sh\necho mine\n");
    program("{root}/Users/kid/notes.txt", "notes");
    policy(R"({"blockedTeamIds":["GAMETEAM01"]})");
    const AuthAnswer launchRefused{.result = AuthResult::deny, .flags = std::nullopt, .cache = false};
    const AuthAnswer launchAllowed{.result = AuthResult::allow, .flags = std::nullopt, .cache = false};
    struct Case {
        std::string name, path;
        AuthKind kind;
        AuthProcess process;
        std::uint32_t flags;
        bool changed;
        AuthAnswer answer;
    };
    const Case cases[] = {
        {"a user's launch", "{root}/Users/kid/mine", AuthKind::exec, user(), 0, true, launchRefused},
        {"a user's launch of a script", "{root}/Users/kid/mine.sh", AuthKind::exec, user(), 0, true, launchRefused},
        {"root's launch", "{root}/Users/kid/mine", AuthKind::exec, root(), 0, true, launchAllowed},
        {"a user's launch of it unchanged", "{root}/Users/kid/mine", AuthKind::exec, user(), 0, false, launchAllowed},
        {"the loader's open for a user", "{root}/Users/kid/mine", AuthKind::open, user(), authopen::kRead, true,
         refused()},
        {"root's open", "{root}/Users/kid/mine", AuthKind::open, root(), authopen::kRead, true, allowed(false)},
        {"the writer's own open", "{root}/Users/kid/mine.sh", AuthKind::open, user(),
         authopen::kWrite | authopen::kTruncate, true, allowed(false)},
        {"a document", "{root}/Users/kid/notes.txt", AuthKind::open, user(), authopen::kRead, true, allowed(true)},
        {"the loader's open of it unchanged", "{root}/Users/kid/mine", AuthKind::open, user(), authopen::kRead, false,
         allowed(true)},
    };
    for (const auto& c : cases) {
        const auto file = std::filesystem::path(r(c.path));
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << file;
        AuthMessage message{.kind = c.kind, .path = file.string(), .openFlags = c.flags, .process = c.process,
                            .fileDescriptor = fd.get()};
        const bool changed = c.changed;
        message.contentMayHaveChanged = [changed] { return changed; };
        EXPECT_EQ(source->deliver(message), c.answer) << c.name;
    }
    EXPECT_EQ(warden->counters().blocksTotal, 3) << "the two launches and the loader's open";

    // Nothing blocked: nothing to keep from running.
    policy(R"({"blockedTeamIds":[]})");
    files::UniqueFd fd(::open(r("{root}/Users/kid/mine").c_str(), O_RDONLY | O_CLOEXEC));
    AuthMessage launch{.kind = AuthKind::exec, .path = r("{root}/Users/kid/mine"), .process = user(),
                       .fileDescriptor = fd.get()};
    launch.contentMayHaveChanged = [] { return true; };
    EXPECT_EQ(source->deliver(launch), launchAllowed);
}

}  // namespace
}  // namespace mirelane::execwarden::testing
