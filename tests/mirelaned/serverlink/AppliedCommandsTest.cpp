// The ids of applied parent commands: kept across restarts for two days,
// bounded by their room on disk, whatever the ids' length.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

namespace mirelane {
namespace {

// The flood that pushes ids out of the file: past the compaction the
// forgotten ids live only in the filter's own file, so they must be read
// back from it, restart after restart.
TEST(AppliedCommands, ForgottenIdsAreRefusedAfterTheFileIsCompactedAndTwoRestarts) {
    AppliedWorld w;
    constexpr std::uint64_t kBound = 50 * 65;
    auto open = [&] {
        return std::make_unique<AppliedCommands>(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
    };
    {
        auto applied = open();
        for (int i = 0; i < 3000; ++i) applied->record("id-" + std::to_string(i));
    }
    ASSERT_LT(std::filesystem::file_size(AppliedCommands::defaultPath()), 3000u * 40)
        << "the file was compacted: the oldest ids are in it no more";
    ASSERT_TRUE(std::filesystem::exists(AppliedCommands::forgottenPath(AppliedCommands::defaultPath())));
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        auto restarted = open();
        for (int i : {0, 1, 1000, 2900})
            EXPECT_EQ(restarted->seen("id-" + std::to_string(i)), AppliedCommands::Seen::possibly) << i;
        EXPECT_EQ(restarted->seen("id-2999"), AppliedCommands::Seen::applied);
        EXPECT_EQ(restarted->seen("never-sent"), AppliedCommands::Seen::no);
    }
}

// The filter's bits are keyed per install: the same forgotten ids set other
// bits on another machine, so which ids collide with a parent's next command
// cannot be ground offline.
TEST(AppliedCommands, TheForgottenFilterIsKeyedPerInstall) {
    constexpr std::uint64_t kBound = 10 * 65;
    auto filterAfterFlood = [&] {
        AppliedWorld w;
        {
            AppliedCommands applied(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
            for (int i = 0; i < 2000; ++i) applied.record("id-" + std::to_string(i));
            EXPECT_EQ(applied.seen("id-0"), AppliedCommands::Seen::possibly);
        }
        std::ifstream in(AppliedCommands::forgottenPath(AppliedCommands::defaultPath()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string first = filterAfterFlood();
    const std::string second = filterAfterFlood();
    ASSERT_EQ(first.size(), second.size());
    ASSERT_GT(first.size(), 1u << 20);
    // The files differ in their keys and, past them, in their bits.
    constexpr std::size_t kBitsFrom = 8 + 32 + 24;
    EXPECT_TRUE(first.substr(8, 32) != second.substr(8, 32)) << "each install has a key of its own";
    EXPECT_TRUE(first.substr(kBitsFrom, 1u << 20) != second.substr(kBitsFrom, 1u << 20))
        << "the same ids set other bits";

    // A filter an earlier version wrote, its bits straight from the ids'
    // digests, is still read as it was written, and then kept in the new form.
    AppliedWorld w;
    const std::size_t words = AppliedCommands::kForgottenBits / 64;
    std::string legacy("MLFGTN01", 8);
    std::vector<std::uint64_t> bits(words, 0);
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>("old-id"), 6));
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, digest.data(), 8);
    std::memcpy(&b, digest.data() + 8, 8);
    b |= 1;
    for (std::uint64_t i = 0; i < 8; ++i) {
        const std::size_t bit = static_cast<std::size_t>((a + i * b) % AppliedCommands::kForgottenBits);
        bits[bit / 64] |= 1ull << (bit % 64);
    }
    const std::uint64_t one = 1, none = 0;
    const std::int64_t at = toUnixSecondsFloor(w.clock.now());
    legacy.append(reinterpret_cast<const char*>(&one), 8).append(reinterpret_cast<const char*>(&at), 8);
    legacy.append(reinterpret_cast<const char*>(bits.data()), words * 8);
    legacy.append(reinterpret_cast<const char*>(&none), 8).append(reinterpret_cast<const char*>(&none), 8);
    legacy.append(words * 8, '\0');
    std::ofstream(AppliedCommands::forgottenPath(AppliedCommands::defaultPath()), std::ios::binary) << legacy;
    {
        AppliedCommands applied(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
        EXPECT_EQ(applied.seen("old-id"), AppliedCommands::Seen::possibly) << "an earlier version's filter still counts";
        EXPECT_EQ(applied.seen("new-id"), AppliedCommands::Seen::no);
        for (int i = 0; i < 200; ++i) applied.record("more-" + std::to_string(i));
    }
    for (int restart = 1; restart <= 2; ++restart) {
        AppliedCommands reopened(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
        EXPECT_EQ(reopened.seen("old-id"), AppliedCommands::Seen::possibly) << "restart " << restart;
        EXPECT_EQ(reopened.seen("more-0"), AppliedCommands::Seen::possibly) << "restart " << restart;
        EXPECT_EQ(reopened.seen("new-id"), AppliedCommands::Seen::no) << "restart " << restart;
    }
    std::ifstream in(AppliedCommands::forgottenPath(AppliedCommands::defaultPath()), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 8), "MLFGTN02");
}

// An install upgraded from the unkeyed filter: every id forgotten after the
// upgrade goes into a keyed generation (they joined the earlier version's
// unkeyed one while it had room, so their bits could be worked out
// offline). The earlier version's ids are still refused until they expire.
TEST(AppliedCommands, IdsForgottenAfterAnUpgradeGoIntoTheKeyedFilter) {
    AppliedWorld w;
    constexpr std::uint64_t kBound = 10 * 65;
    const std::size_t words = AppliedCommands::kForgottenBits / 64;
    auto unkeyedBits = [&](const std::string& id) {
        std::vector<std::uint64_t> bits(words, 0);
        const auto digest =
            crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, digest.data(), 8);
        std::memcpy(&b, digest.data() + 8, 8);
        b |= 1;
        for (std::uint64_t i = 0; i < 8; ++i) {
            const std::size_t bit = static_cast<std::size_t>((a + i * b) % AppliedCommands::kForgottenBits);
            bits[bit / 64] |= 1ull << (bit % 64);
        }
        return bits;
    };
    // Both generations of the earlier version's file hold one id each.
    const auto current = unkeyedBits("old-id"), previous = unkeyedBits("older-id");
    const std::uint64_t one = 1;
    const std::int64_t at = toUnixSecondsFloor(w.clock.now());
    std::string legacy("MLFGTN01", 8);
    for (const auto* bits : {&current, &previous}) {
        legacy.append(reinterpret_cast<const char*>(&one), 8).append(reinterpret_cast<const char*>(&at), 8);
        legacy.append(reinterpret_cast<const char*>(bits->data()), words * 8);
    }
    std::ofstream(AppliedCommands::forgottenPath(AppliedCommands::defaultPath()), std::ios::binary) << legacy;
    constexpr int kRecorded = 200;
    {
        AppliedCommands applied(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
        for (int i = 0; i < kRecorded; ++i) applied.record("after-" + std::to_string(i));
    }
    AppliedCommands reopened(&w.clock, &w.opLog, AppliedCommands::defaultPath(), kBound);
    for (const char* id : {"old-id", "older-id", "after-0", "after-150"})
        EXPECT_EQ(reopened.seen(id), AppliedCommands::Seen::possibly) << id;
    EXPECT_EQ(reopened.seen("after-199"), AppliedCommands::Seen::applied);
    EXPECT_EQ(reopened.seen("new-id"), AppliedCommands::Seen::no);

    std::ifstream in(AppliedCommands::forgottenPath(AppliedCommands::defaultPath()), std::ios::binary);
    const std::string saved(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(saved.substr(0, 8), "MLFGTN02");
    ASSERT_EQ(saved.size(), 8 + 32 + 2 * (24 + words * 8));
    struct Saved {
        std::uint64_t count = 0, keyed = 0;
        std::vector<std::uint64_t> bits;
    };
    auto generation = [&](int g) {
        Saved out;
        const char* at = saved.data() + 8 + 32 + g * (24 + words * 8);
        std::memcpy(&out.count, at, 8);
        std::memcpy(&out.keyed, at + 16, 8);
        out.bits.resize(words);
        std::memcpy(out.bits.data(), at + 24, words * 8);
        return out;
    };
    std::uint64_t keyedCount = 0;
    for (int g = 0; g < 2; ++g) {
        const Saved s = generation(g);
        if (s.keyed) {
            keyedCount += s.count;
            continue;
        }
        // An unkeyed generation holds the earlier version's ids and nothing more.
        for (std::size_t i = 0; i < words; ++i)
            ASSERT_EQ(s.bits[i] & ~(current[i] | previous[i]), 0u) << "generation " << g << " word " << i;
    }
    EXPECT_EQ(keyedCount, kRecorded - reopened.size()) << "every id forgotten after the upgrade is in a keyed generation";
}

}  // namespace
}  // namespace mirelane
