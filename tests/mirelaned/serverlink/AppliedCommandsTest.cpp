// The ids of applied parent commands: kept across restarts for two days,
// bounded by their room on disk, whatever the ids' length.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/serverlink/AppliedCommands.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempRoot;

struct AppliedWorld {
    TempRoot root;
    FakeClock clock;
    OpLog opLog{clock};
    AppliedWorld() { root.makeSystemFolders(); }
    std::unique_ptr<AppliedCommands> open() {
        return std::make_unique<AppliedCommands>(&clock, &opLog, AppliedCommands::defaultPath());
    }
};

TEST(AppliedCommands, AnIdIsKnownForTwoDaysAcrossRestarts) {
    AppliedWorld w;
    auto applied = w.open();
    EXPECT_FALSE(applied->contains("c-1"));
    applied->record("c-1");
    EXPECT_TRUE(applied->contains("c-1"));
    EXPECT_FALSE(applied->contains("c-2"));
    EXPECT_EQ(std::filesystem::status(AppliedCommands::defaultPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    w.clock.advance(24h);
    applied->record("c-2");
    applied.reset();
    auto restarted = w.open();
    EXPECT_TRUE(restarted->contains("c-1")) << "a day later, after a restart";
    EXPECT_TRUE(restarted->contains("c-2"));
    w.clock.advance(24h + 1s);
    EXPECT_FALSE(restarted->contains("c-1")) << "two days are the bound";
    EXPECT_TRUE(restarted->contains("c-2"));
    EXPECT_EQ(restarted->size(), 1u);
}

// However many newer ids come, an id applied within two days stays known
// (a count cap let 2,048 newer ids push it out, and the command apply again);
// a long id costs no more than a short one.
TEST(AppliedCommands, NoFloodOfNewerIdsPushesAnOlderOneOut) {
    AppliedWorld w;
    auto applied = w.open();
    const std::string longId(1 << 20, 'x');  // a megabyte of id
    applied->record(longId);
    applied->record("old");
    EXPECT_LT(std::filesystem::file_size(AppliedCommands::defaultPath()), 200u) << "an id is kept as its digest";
    for (int i = 0; i < 5000; ++i) applied->record("id-" + std::to_string(i));
    EXPECT_TRUE(applied->contains("old"));
    EXPECT_TRUE(applied->contains(longId));
    EXPECT_EQ(applied->size(), 5002u);
    auto restarted = w.open();
    EXPECT_TRUE(restarted->contains("old")) << "and the file holds the same";
    EXPECT_EQ(restarted->size(), 5002u);
    EXPECT_LT(std::filesystem::file_size(AppliedCommands::defaultPath()), 5002u * 70);
}

// What bounds the list is its room on disk: once full, no id is forgotten to
// make room; there is no room until ids age out, and the file shrinks then.
TEST(AppliedCommands, AFullMemoryHasNoRoomUntilIdsExpire) {
    AppliedWorld w;
    constexpr std::uint64_t kBound = 50 * 53;  // about fifty lines
    auto applied = std::make_unique<AppliedCommands>(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
    int recorded = 0;
    while (applied->hasRoom() && recorded < 1000) applied->record("id-" + std::to_string(recorded++));
    ASSERT_GT(recorded, 20);
    ASSERT_LT(recorded, 1000);
    EXPECT_LE(std::filesystem::file_size(AppliedCommands::defaultPath()), kBound);
    for (int i = 0; i < recorded; ++i) EXPECT_TRUE(applied->contains("id-" + std::to_string(i))) << i;
    w.clock.advance(24h);
    EXPECT_FALSE(applied->hasRoom()) << "a day later the ids are still kept";
    w.clock.advance(24h + 1s);
    EXPECT_TRUE(applied->hasRoom());
    EXPECT_EQ(applied->size(), 0u);
    applied->record("new");
    EXPECT_LT(std::filesystem::file_size(AppliedCommands::defaultPath()), 100u);
}

// The single document earlier versions wrote is read once and removed.
TEST(AppliedCommands, TheEarlierFileIsTakenOver) {
    AppliedWorld w;
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>("c-1"), 3));
    const std::string id = crypto::hex(crypto::ByteView(digest.data(), 16));
    const auto at = toUnixSecondsFloor(w.clock.now());
    std::ofstream(AppliedCommands::legacyPath())
        << R"({"commands":[{"id":")" << id << R"(","appliedAt":)" << at << "}]}";
    EXPECT_TRUE(w.open()->contains("c-1"));
    EXPECT_FALSE(std::filesystem::exists(AppliedCommands::legacyPath()));
    EXPECT_TRUE(w.open()->contains("c-1")) << "kept in the new file";
    EXPECT_FALSE(w.open()->contains("c-2"));
}

TEST(AppliedCommands, AnUnreadableFileStartsEmpty) {
    AppliedWorld w;
    for (const char* text : {"not json", R"({"commands":7})", R"([1,2])",
                             R"({"commands":[{"id":5,"appliedAt":"x"},{"appliedAt":1}]})"}) {
        std::ofstream(AppliedCommands::defaultPath(), std::ios::trunc) << text;
        auto applied = w.open();
        EXPECT_EQ(applied->size(), 0u) << text;
        applied->record("c-1");
        EXPECT_TRUE(w.open()->contains("c-1")) << text;
    }
}

}  // namespace
}  // namespace mirelane
