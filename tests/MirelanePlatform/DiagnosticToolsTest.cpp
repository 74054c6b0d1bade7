#include <gtest/gtest.h>

#include "MirelanePlatform/DiagnosticTools.h"

using namespace mirelane;

TEST(DiagnosticTools, EveryTableCoversEveryDiagnosticWithAbsoluteTools) {
    for (const auto& tools : {DiagnosticTools::macOS(), DiagnosticTools::linuxTools()}) {
        for (int i = 0; i <= static_cast<int>(DiagTool::serviceDNSServers); ++i) {
            const auto it = tools.commands.find(static_cast<DiagTool>(i));
            ASSERT_NE(it, tools.commands.end()) << i;
            ASSERT_FALSE(it->second.argv.empty()) << i;
            EXPECT_EQ(it->second.argv[0].front(), '/') << it->second.label;
            EXPECT_GT(it->second.limitSeconds, 0) << it->second.label;
        }
        EXPECT_FALSE(tools.processSuspectPattern.empty());
        EXPECT_FALSE(tools.jobSuspectPattern.empty());
    }
}

TEST(DiagnosticTools, FillsHostAndServiceAsWholeArguments) {
    const auto cmd = DiagnosticTools::macOS().commands.at(DiagTool::serviceDNSServers).with("example.com", "USB 10/100; rm -rf /");
    EXPECT_EQ(cmd.label, "networksetup -getdnsservers 'USB 10/100; rm -rf /'");
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/usr/sbin/networksetup", "-getdnsservers", "USB 10/100; rm -rf /"}));
    const auto dig = DiagnosticTools::macOS().commands.at(DiagTool::digFamilyDNS).with("{service}x", "S");
    // A host that itself looks like a placeholder is not expanded again.
    EXPECT_EQ(dig.argv.back(), "{service}x");
}
