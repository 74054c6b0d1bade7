// A stored list as the updater keeps it (the server's own entries, up to the
// 64 MiB a download may be): loaded whole even where its internationalised
// names grow longer in the ASCII form the index keeps.

#include <gtest/gtest.h>

#include <fstream>

#include "MirelaneApple/policy/BlocklistEntry.h"
#include "mirelaned/enforcement/BlocklistFiles.h"
#include "mirelaned/enforcement/ServerBlocklists.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

TEST(ServerBlocklists, AStoredListWhoseNamesGrowInTheirASCIIFormLoadsWhole) {
    testing::TempDir dir;
    const auto file = dir.path() / "gaming.json";
    // "㌀" (3 bytes) is "アパート" under UTS #46: each entry's kept form is
    // half as long again as its bytes in the file.
    std::size_t entries = 0, written = 1;
    {
        std::ofstream out(file, std::ios::binary);
        out << '[';
        // Three quarters of the most a file may hold: enough names to pass it.
        for (; written < BlocklistFiles::kMaxListBytes / 4 * 3; ++entries) {
            const std::string entry = "\u3300" + std::to_string(entries) + ".jp";
            const std::string piece = (entries ? ",\"" : "\"") + entry + "\"";
            out << piece;
            written += piece.size();
        }
        out << ']';
    }
    ASSERT_LE(std::filesystem::file_size(file), BlocklistFiles::kMaxListBytes);
    std::uint64_t asciiBytes = 0;
    for (const std::size_t i : {std::size_t{0}, entries / 2, entries - 1}) {
        const auto ascii = BlocklistEntry::normalized("\u3300" + std::to_string(i) + ".jp");
        ASSERT_TRUE(ascii);
        asciiBytes = std::max<std::uint64_t>(asciiBytes, ascii->size());
    }
    ASSERT_GT(asciiBytes * entries, BlocklistFiles::kMaxListBytes) << "the names outgrow the file";

    const auto list = ServerBlocklists::load(file);
    ASSERT_FALSE(list.problem) << list.problem->description;
    EXPECT_EQ(list.names.size(), entries);
    for (const std::size_t i : {std::size_t{0}, entries / 2, entries - 1})
        EXPECT_TRUE(list.names.contains(*BlocklistEntry::normalized("\u3300" + std::to_string(i) + ".jp"))) << i;
}

}  // namespace
}  // namespace mirelane
