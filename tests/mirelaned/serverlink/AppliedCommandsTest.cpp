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

// Past its room on disk the list forgets its oldest ids to take new ones (a
// full memory refused every new command for two days), but never lets a
// forgotten id pass as new: it stays refused as a possible replay, after a
// restart too. The file is not rewritten for each command.
TEST(AppliedCommands, AFullMemoryForgetsItsOldestIdsButNeverTakesThemAsNew) {
    AppliedWorld w;
    constexpr std::uint64_t kBound = 50 * 65;  // fifty lines
    auto open = [&] {
        return std::make_unique<AppliedCommands>(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
    };
    auto applied = open();
    for (int i = 0; i < 500; ++i) applied->record("id-" + std::to_string(i));
    EXPECT_EQ(applied->size(), 50u) << "the exact ids stay within the bound";
    EXPECT_TRUE(applied->contains("id-499"));
    EXPECT_LE(std::filesystem::file_size(AppliedCommands::defaultPath()), 2 * kBound + 64 * 1024);
    const auto restarted = open();
    for (auto* memory : {applied.get(), restarted.get()}) {
        for (int i = 0; i < 450; ++i)
            EXPECT_EQ(memory->seen("id-" + std::to_string(i)), AppliedCommands::Seen::possibly) << i;
        for (int i = 450; i < 500; ++i)
            EXPECT_EQ(memory->seen("id-" + std::to_string(i)), AppliedCommands::Seen::applied) << i;
        EXPECT_EQ(memory->seen("never-sent"), AppliedCommands::Seen::no);
    }
    // Two days on, the forgotten ids are gone with the rest.
    w.clock.advance(48h + 1s);
    EXPECT_EQ(applied->seen("id-1"), AppliedCommands::Seen::no);
    EXPECT_EQ(applied->size(), 0u);
}

// A file longer than twice the bound (a crash before a compaction, an older
// version's) is read line by line, not dropped whole: its newest ids stay
// known and its older ones refused.
TEST(AppliedCommands, AnOverlongFileKeepsItsIds) {
    AppliedWorld w;
    constexpr std::uint64_t kBound = 100 * 65;
    const auto at = toUnixSecondsFloor(w.clock.now());
    {
        std::ofstream out(AppliedCommands::defaultPath());
        for (int i = 0; i < 2000; ++i) {
            const std::string id = "id-" + std::to_string(i);
            const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
            out << R"({"id":")" << crypto::hex(crypto::ByteView(digest.data(), 16)) << R"(","appliedAt":)" << at + i / 10
                << "}\n";
        }
    }
    ASSERT_GT(std::filesystem::file_size(AppliedCommands::defaultPath()), 10 * kBound);
    AppliedCommands applied(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
    EXPECT_TRUE(applied.contains("id-1999"));
    EXPECT_FALSE(applied.contains("id-0"));
    EXPECT_EQ(applied.seen("id-0"), AppliedCommands::Seen::possibly) << "an old id of the file is not taken as new";
    EXPECT_EQ(applied.seen("id-2000"), AppliedCommands::Seen::no);
    EXPECT_LE(std::filesystem::file_size(AppliedCommands::defaultPath()), kBound) << "compacted once read";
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
