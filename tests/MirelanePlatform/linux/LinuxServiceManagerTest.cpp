// The app opened in a user's session (the transient unit's command line, with
// the launcher the bundle's name calls for as its own arguments), whether the
// daemon's unit is installed, and the units' stop, disable and the package's
// installation, against a scripted systemctl.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "support/TempRoot.h"
#include "support/ScriptedSystemctl.h"

namespace mirelane {
namespace {

class RecordingRunner final : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        ProcessResult result;
        result.exitStatus = 0;
        return result;
    }
    std::mutex mutex;
    std::vector<ProcessRequest> requests;
};

TEST(LinuxServiceManager, OpensChromeByItsCommandAndTheAppByItsBundleProgram) {
    if (!Paths::userName(::getuid())) GTEST_SKIP() << "this user has no account name to start a session unit for";
    const std::string name = *Paths::userName(::getuid());
    struct Case {
        std::string appPath;
        std::string program;
    };
    const std::vector<Case> cases = {
        {"/Applications/Google Chrome.app", "/usr/bin/google-chrome"},
        {"/tmp/root x/Applications/Google Chrome.app", "/usr/bin/google-chrome"},
        {"/Applications/Mirelane.app", "/Applications/Mirelane.app/Contents/MacOS/Mirelane"},
        // A name that only contains Chrome's is not Chrome.
        {"/Applications/Google Chrome.app; rm -rf", "/Applications/Google Chrome.app; rm -rf/Contents/MacOS/Mirelane"},
    };
    // The product's app gets this program's platform and root; Chrome neither.
    testing::TempRoot root;
    auto settings = [&](const std::string& program) {
        return program == "/usr/bin/google-chrome"
                   ? std::vector<std::string>{}
                   : std::vector<std::string>{"--setenv=MIRELANE_PLATFORM=linux",
                                              "--setenv=MIRELANE_ROOT=" + root.path().string()};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appPath);
        RecordingRunner runner;
        LinuxServiceManager services(runner);
        ASSERT_TRUE(services.openAppAsUser(::getuid(), c.appPath));
        ASSERT_EQ(runner.requests.size(), 1u);
        std::vector<std::string> expected{"/usr/bin/systemd-run", "--user", "--machine=" + name + "@.host",
                                          "--no-block", "--collect", "--quiet"};
        for (const auto& setting : settings(c.program)) expected.push_back(setting);
        expected.push_back("--");
        expected.push_back(c.program);
        EXPECT_EQ(runner.requests[0].argv, expected);
    }
}

TEST(LinuxServiceManager, TheDaemonIsInstalledWhenAnyUnitFolderHoldsItsUnitFile) {
    testing::TempDir work;
    const auto etc = work.path() / "etc";
    const auto lib = work.path() / "lib";
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(lib);
    // systemd cannot be asked here (it is not the init system).
    testing::ScriptedSystemctl systemctl;
    systemctl.failWith("show", "System has not been booted with systemd as init system (PID 1). Can't operate.");
    LinuxServiceManager services(ProcessRunner::shared(), {etc, lib}, systemctl.path());
    EXPECT_FALSE(services.isDaemonInstalled());

    // Another unit is not the daemon's.
    testing::overwriteFile(lib / "other.service", "[Service]\n");
    EXPECT_FALSE(services.isDaemonInstalled());

    // In the last folder, and as a link from the first (as "systemctl link" leaves it).
    testing::overwriteFile(lib / "mirelaned.service", "[Service]\nExecStart=/usr/sbin/mirelaned\n");
    EXPECT_TRUE(services.isDaemonInstalled());
    std::filesystem::rename(lib / "mirelaned.service", lib / "kept.service");
    EXPECT_FALSE(services.isDaemonInstalled());
    std::filesystem::create_symlink(lib / "kept.service", etc / "mirelaned.service");
    EXPECT_TRUE(services.isDaemonInstalled());
    // A dangling link is no unit.
    std::filesystem::remove(lib / "kept.service");
    EXPECT_FALSE(services.isDaemonInstalled());
}

TEST(LinuxServiceManager, LooksInTheSystemUnitFoldersAdministratorsFirst) {
    const auto folders = LinuxServiceManager::standardUnitFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/etc/systemd/system");
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/lib/systemd/system"), folders.end());
}

TEST(LinuxServiceManager, AsksSystemdWhetherTheDaemonIsInstalledBeforeLookingAtFiles) {
    testing::TempDir work;
    // A unit file systemd does not know of (not reloaded, another root's)
    // does not count while systemd can be asked.
    testing::overwriteFile(work.path() / "mirelaned.service", "[Service]\n");
    testing::ScriptedSystemctl systemctl;
    LinuxServiceManager services(ProcessRunner::shared(), {work.path()}, systemctl.path());
    EXPECT_FALSE(services.isDaemonInstalled());
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"show --property=LoadState -- mirelaned.service"}));
    // Installed, whether running or not (stopped, failed, disabled).
    for (const auto& [fileState, active] : std::vector<std::pair<std::string, std::string>>{
             {"enabled", "active"}, {"enabled", "inactive"}, {"disabled", "failed"}}) {
        SCOPED_TRACE(fileState + " " + active);
        systemctl.setUnit("mirelaned.service", fileState, active);
        EXPECT_TRUE(services.isDaemonInstalled());
    }
}

TEST(LinuxServiceManager, StopsTheDaemonByItsUnitAndNamesItsCommands) {
    testing::ScriptedSystemctl systemctl;
    systemctl.setUnit("mirelaned.service", "enabled", "active");
    LinuxServiceManager services(ProcessRunner::shared(), LinuxServiceManager::standardUnitFolders(), systemctl.path());
    services.bootoutSelf();
    services.removeJob("local.mirelane.mac.selfupdate");
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"stop --no-block mirelaned.service",
                                                           "stop --no-block local.mirelane.mac.selfupdate.service"}));
    EXPECT_EQ(services.daemonRestartCommand(), "sudo systemctl restart mirelaned.service");
    EXPECT_EQ(services.packageRemovalCommand(), "sudo apt-get remove mirelane");
    EXPECT_EQ(services.packageSuffix(), ".deb");
}

TEST(LinuxServiceManager, UninstallingStopsAndDisablesEveryUnit) {
    testing::ScriptedSystemctl systemctl;
    for (const char* unit : {"mirelaned.service", "siftwall.service", "execwarden.service"}) {
        systemctl.setUnit(unit, "enabled", "active");
    }
    LinuxServiceManager services(ProcessRunner::shared(), LinuxServiceManager::standardUnitFolders(), systemctl.path());
    ASSERT_TRUE(services.disableProductServices());
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"disable --now siftwall.service execwarden.service",
                                                           "disable mirelaned.service"}));
    EXPECT_NE(testing::fileContents(std::filesystem::path(systemctl.path()).parent_path() / "unit-siftwall.service")
                  .find("UnitFileState=disabled"),
              std::string::npos);

    // A refusal is reported with systemd's words and each unit's name.
    testing::ScriptedSystemctl refusing;
    refusing.failWith("disable", "Failed to disable unit: Access denied");
    LinuxServiceManager refused(ProcessRunner::shared(), LinuxServiceManager::standardUnitFolders(), refusing.path());
    const auto result = refused.disableProductServices();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "siftwall.service, execwarden.service: Failed to disable unit: Access denied; "
                              "mirelaned.service: Failed to disable unit: Access denied");
}

// What dpkg says of the product's package: a version only once dpkg has
// installed it whole.
TEST(LinuxServiceManager, TheInstalledVersionIsDpkgsForAWholeInstall) {
    struct Answer final : ProcessRunner {
        SysResult<ProcessResult> run(const ProcessRequest& request) override {
            argv = request.argv;
            ProcessResult result;
            result.exitStatus = status;
            result.standardOutput = output;
            return result;
        }
        int status = 0;
        std::string output;
        std::vector<std::string> argv;
    };
    struct Case {
        int status;
        const char* output;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {0, "install ok installed\t1.0.1+422", "1.0.1+422"},
        {0, "install ok installed\t1.0.2~rc1+1\n", "1.0.2~rc1+1"},
        {0, "install ok half-configured\t1.0.1+422", std::nullopt},
        {0, "deinstall ok config-files\t1.0.1+421", std::nullopt},
        {0, "install ok installed\t", std::nullopt},
        {1, "dpkg-query: no packages found matching mirelane", std::nullopt},
    };
    for (const Case& c : cases) {
        Answer runner;
        runner.status = c.status;
        runner.output = c.output;
        LinuxServiceManager services(runner);
        EXPECT_EQ(services.installedProductVersion(), c.version) << c.output;
        EXPECT_EQ(runner.argv, (std::vector<std::string>{"/usr/bin/dpkg-query", "--show",
                                                         "--showformat=${Status}\t${Version}", "mirelane"}));
    }
}

TEST(LinuxServiceManager, InstallsOnlyAPackageFileWithTheSystemsPackageManager) {
    RecordingRunner runner;
    LinuxServiceManager services(runner);
    const std::string package = "/var/lib/mirelane/Updates/Mirelane-422.deb";
    const auto command = services.installerCommand(package);
    ASSERT_TRUE(command);
    // One shell command; the package and systemctl are its arguments, never
    // part of its script.
    ASSERT_EQ(command->size(), 6u);
    EXPECT_EQ((*command)[0], "/bin/sh");
    EXPECT_EQ((*command)[1], "-c");
    EXPECT_EQ((*command)[4], LinuxServiceManager::kSystemctl);
    EXPECT_EQ((*command)[5], package);
    const std::string& script = (*command)[2];
    EXPECT_EQ(script.find(package), std::string::npos);
    // Nothing stops while apt runs: the filter keeps deciding (apt's own
    // downloads go through it) and the guard keeps judging launches (the
    // package's scripts open its window for dpkg's writes and hand it over
    // to the new program). Every enabled unit is started after it, whatever
    // became of the install (one the install left stopped runs again),
    // whose status is the command's.
    EXPECT_EQ(script.find("stop"), std::string::npos) << script;
    const auto install = script.find("/usr/bin/apt-get install -y -q \"$2\"");
    const auto start = script.find("\"$1\" --quiet is-enabled \"$unit\" && \"$1\" start \"$unit\"");
    ASSERT_NE(install, std::string::npos) << script;
    ASSERT_NE(start, std::string::npos) << script;
    EXPECT_LT(install, start);
    EXPECT_NE(script.find("for unit in mirelaned.service siftwall.service execwarden.service"), std::string::npos);
    EXPECT_NE(script.find("exit $status"), std::string::npos);
    const auto parsed = ProcessRunner::shared().run(ProcessRequest{.argv = {"/bin/sh", "-n", "-c", script}});
    EXPECT_TRUE(parsed && parsed->succeeded()) << script;

    // Not a package file apt would take as one: a name it would look up.
    for (const std::string other : {"Mirelane-422.deb", "/var/lib/mirelane/Updates/Mirelane-422.pkg", "/.deb"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(services.installerCommand(other), std::nullopt);
    }
    EXPECT_TRUE(runner.requests.empty());
}

// The self-install's transient unit as PID 1 keeps it in its file, read
// again at every daemon-reload (the package's own scripts run one while the
// install runs): its description as systemd-run gave it (only the
// specifiers escaped; systemd-run names an unnamed unit by its command
// line) and each command word C-escaped in quotes. Read back, nothing of it
// is taken for another setting: systemd-analyze verify says nothing.
TEST(LinuxServiceManager, TheSelfInstallsTransientUnitReadsBackAsWritten) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
    RecordingRunner runner;
    LinuxServiceManager services(runner);
    const std::string label = "local.mirelane.mac.selfupdate";
    const auto command = services.installerCommand("/var/lib/mirelane/Updates/Mirelane-422.deb");
    ASSERT_TRUE(command);
    ASSERT_TRUE(services.submitOneShot(label, *command));
    ASSERT_EQ(runner.requests.size(), 1u);
    const auto& argv = runner.requests[0].argv;
    const auto dashes = std::ranges::find(argv, std::string("--"));
    ASSERT_NE(dashes, argv.end());
    const std::vector<std::string> words(dashes + 1, argv.end());
    EXPECT_EQ(words, *command);
    std::string description;
    for (auto it = argv.begin(); it != dashes; ++it)
        if (it->starts_with("--description=")) description = it->substr(14);
    if (description.empty())
        for (const auto& word : words) description += (description.empty() ? "" : " ") + word;
    // No word holds a line break or another control character, so however
    // a systemd writes it, it stays on its line.
    for (const auto& word : words)
        EXPECT_TRUE(std::ranges::none_of(word, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) << word;

    auto specifiersEscaped = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
        return out;
    };
    auto quoted = [&](const std::string& word) {
        std::string out = "\"";
        for (char c : specifiersEscaped(word)) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                default: out += c;
            }
        }
        return out + "\"";
    };
    std::string exec;
    for (const auto& word : words) exec += (exec.empty() ? "" : " ") + quoted(word);
    testing::TempDir folder;
    const auto unit = folder.path() / (label + ".service");
    {
        std::ofstream out(unit);
        out << "[Unit]\nDescription=" << specifiersEscaped(description) << "\n\n[Service]\nExecStart=" << exec
            << "\nType=simple\n";
    }
    const auto verified = ProcessRunner::shared().run(
        ProcessRequest{.argv = {"/usr/bin/systemd-analyze", "verify", "--man=no", unit.string()}});
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->succeeded());
    EXPECT_EQ(verified->standardOutput + verified->standardError, "") << files::readFile(unit).value_or("");

    // A label that would need escaping is refused, nothing run.
    for (const std::string bad : {"local.mirelane mac", "local.mirelane\nmac", "local.mirelane%i", "-x"}) {
        RecordingRunner refused;
        LinuxServiceManager other(refused);
        EXPECT_FALSE(other.submitOneShot(bad, *command)) << bad;
        EXPECT_TRUE(refused.requests.empty()) << bad;
    }
}

}  // namespace
}  // namespace mirelane
