// The Mac's code hash through its code-signing tool, with fake tools: shell
// scripts standing in for /usr/bin/codesign.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/TempRoot.h"

namespace mirelane::testing {
namespace {

using namespace std::chrono_literals;

class MacCodeHashTest : public ::testing::Test {
protected:
    TempDir dir;

    CodesignTool tool(const std::string& body, std::chrono::milliseconds limit = 10s) {
        const auto script = dir.path() / ("codesign-" + std::to_string(count++));
        overwriteFile(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        return CodesignTool{script, limit};
    }
    int count = 0;
};

TEST_F(MacCodeHashTest, DisplayLinesAndFailures) {
    EXPECT_EQ(CodesignTool{}.program, "/usr/bin/codesign");
    EXPECT_EQ(CodesignTool{}.limit, 10s);
    struct Case {
        const char* label;
        std::string body;
        std::optional<std::string> hash;
    };
    const Case cases[] = {
        {"the display on standard error, trailing blanks",
         "echo 'Executable=/x' >&2; echo 'CDHash=abc  ' >&2; echo 'CDHash=second' >&2", "abc"},
        {"the arguments as given", "[ \"$1\" = -dvvv ] && [ \"$2\" = '/b dir/E.systemextension' ] && echo CDHash=ok >&2",
         "ok"},
        {"only on standard output", "echo CDHash=abc", std::nullopt},
        {"no such line", "echo 'Identifier=local.mirelane.mac.Siftwall' >&2", std::nullopt},
        {"a prefix inside a line", "echo ' CDHash=abc' >&2", std::nullopt},
        {"exit 1", "echo CDHash=abc >&2; exit 1", std::nullopt},
        {"1 MiB of display", "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo CDHash=abc >&2",
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodeSigning::codeHashByCodesign(ProcessRunner::shared(), "/b dir/E.systemextension", tool(c.body)),
                  c.hash)
            << c.label;
    }
    EXPECT_EQ(CodeSigning::codeHashByCodesign(ProcessRunner::shared(), "/b", CodesignTool{dir.path() / "none", 10s}),
              std::nullopt)
        << "a tool that cannot start";
}

TEST_F(MacCodeHashTest, AToolThatNeverExitsGivesNothingAtItsLimit) {
    // The limit is the tool's (10 s by default); a short one keeps the test quick.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeSigning::codeHashByCodesign(ProcessRunner::shared(), "/b",
                                              tool("echo CDHash=abc >&2; exec sleep 60", 300ms)),
              std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace mirelane::testing
