// Sharing a file on a desktop without a share picker: the file manager is
// asked to show it over the session bus, else its folder is opened.

#include <gtest/gtest.h>

#include <mutex>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/XdgWorkspace.h"

namespace mirelane {
namespace {

class RecordingRunner final : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request.argv);
        if (request.argv[0] == missingTool) return std::unexpected(SysError{2, "spawn " + request.argv[0]});
        ProcessResult r;
        r.exitStatus = request.argv[0] == failingTool ? 1 : 0;
        return r;
    }
    std::mutex mutex;
    std::vector<std::vector<std::string>> requests;
    std::string missingTool = "<none>";
    std::string failingTool = "<none>";
};

TEST(XdgWorkspaceShare, ShowsTheFileInTheFileManagerElseOpensItsFolder) {
    struct Case {
        const char* name;
        std::string missing;
        std::string failing;
        std::vector<std::string> tools;  // argv[0] of each run, in order
        bool ok;
    };
    const std::vector<Case> cases = {
        {"file manager answers", "<none>", "<none>", {"dbus-send"}, true},
        {"no file manager", "<none>", "dbus-send", {"dbus-send", "xdg-open"}, true},
        {"no dbus-send", "dbus-send", "<none>", {"dbus-send", "xdg-open"}, true},
        {"nothing works", "dbus-send", "xdg-open", {"dbus-send", "xdg-open"}, false},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.missingTool = c.missing;
        runner.failingTool = c.failing;
        XdgWorkspace workspace(runner);
        const auto shared = workspace.shareFile("/home/ann/logs/mirelane-app.log");
        EXPECT_EQ(shared.has_value(), c.ok) << c.name;
        std::vector<std::string> tools;
        for (const auto& argv : runner.requests) tools.push_back(argv[0]);
        EXPECT_EQ(tools, c.tools) << c.name;
        if (tools.size() == 2) {
            EXPECT_EQ(runner.requests[1], (std::vector<std::string>{"xdg-open", "/home/ann/logs"})) << c.name;
        }
    }
}

TEST(XdgWorkspaceShare, TheFileIsOneEscapedURIAndRelativePathsAreRefused) {
    RecordingRunner runner;
    XdgWorkspace workspace(runner);
    ASSERT_TRUE(workspace.shareFile("/tmp/a b,c%d/log.txt").has_value());
    ASSERT_EQ(runner.requests.size(), 1u);
    const auto& argv = runner.requests[0];
    EXPECT_EQ(argv, (std::vector<std::string>{"dbus-send", "--session", "--print-reply",
                                              "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1.ShowItems",
                                              "array:string:file:///tmp/a%20b%2Cc%25d/log.txt", "string:"}));
    EXPECT_FALSE(workspace.shareFile("relative/log.txt").has_value());
    EXPECT_FALSE(workspace.shareFile("--help").has_value());
    EXPECT_EQ(runner.requests.size(), 1u);
}

}  // namespace
}  // namespace mirelane
