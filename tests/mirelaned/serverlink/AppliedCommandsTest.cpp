// The ids of applied parent commands: kept across restarts for two days, at
// most kCapacity of them, whatever the ids' length.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    std::unique_ptr<AppliedCommands> open(std::size_t capacity = AppliedCommands::kCapacity) {
        return std::make_unique<AppliedCommands>(&clock, &opLog, AppliedCommands::defaultPath(), capacity);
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

TEST(AppliedCommands, TheListIsBoundedInCountAndSize) {
    AppliedWorld w;
    constexpr std::size_t capacity = 16;
    auto applied = w.open(capacity);
    const std::string longId(1 << 20, 'x');  // a megabyte of id
    applied->record(longId);
    EXPECT_LT(std::filesystem::file_size(AppliedCommands::defaultPath()), 200u) << "an id is kept as its digest";
    for (std::size_t i = 0; i < capacity; ++i) applied->record("id-" + std::to_string(i));
    EXPECT_EQ(applied->size(), capacity);
    EXPECT_FALSE(applied->contains(longId)) << "the oldest goes first";
    EXPECT_TRUE(applied->contains("id-0"));
    EXPECT_EQ(w.open(capacity)->size(), capacity) << "and the file holds the same";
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
