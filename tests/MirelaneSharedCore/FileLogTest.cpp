#include "MirelaneSharedCore/FileLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "support/TempRoot.h"

namespace mirelane {
namespace {

using testing::TempDir;

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

struct RotateCase {
    const char* name;
    std::string content;
    std::uint64_t maxBytes;
    std::string expected;
    bool rotated;
};

class RotateLog : public ::testing::TestWithParam<RotateCase> {};

TEST_P(RotateLog, KeepsNewestWholeLinesUpToHalfTheLimit) {
    const RotateCase& c = GetParam();
    TempDir dir;
    const auto file = dir.path() / "x.log";
    writeAll(file, c.content);
    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(rotateLogIfNeeded(file, c.maxBytes), c.rotated);
    EXPECT_EQ(readAll(file), c.expected);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the mode survives the replacement
}

INSTANTIATE_TEST_SUITE_P(
    FileLog, RotateLog,
    ::testing::Values(RotateCase{"ExactlyAtLimitUntouched", "aaaa\nbbbb\n", 10, "aaaa\nbbbb\n", false},
                      // 15 bytes, limit 10: cut at 10, first line feed at or after it ends "cc..."
                      RotateCase{"CutsToWholeLines", "aaaa\nbbbb\ncccc\n", 10, "", true},
                      RotateCase{"KeepsLinesAfterCut", "aaaa\nbbbb\ncc\nd\n", 12, "cc\nd\n", true},
                      RotateCase{"CutOnLineStartStillDropsThatLine", "aaaaa\nbbbbb\ncc\n", 6, "", true},
                      RotateCase{"NoLineFeedInLastHalfLeavesEmpty", "a\nbbbbbbbbbbbbbbbbbbbb", 10, "", true},
                      RotateCase{"KeepsUnterminatedTail", "aaaaaaaaaa\nbb\ncc", 8, "cc", true}),
    [](const ::testing::TestParamInfo<RotateCase>& info) { return std::string(info.param.name); });

TEST(FileLog, RotateMissingFileDoesNothing) {
    TempDir dir;
    EXPECT_FALSE(rotateLogIfNeeded(dir.path() / "missing.log", 10));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.log"));
}

}  // namespace
}  // namespace mirelane
