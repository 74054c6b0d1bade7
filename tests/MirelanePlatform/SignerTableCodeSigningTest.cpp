#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "MirelanePlatform/SignerTableCodeSigning.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::overwriteFile;

class SignerTable : public ::testing::Test {
protected:
    SignerTable() { std::filesystem::create_directories(Paths::codeSignerTable().parent_path()); }
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto p = root.path() / name;
        std::filesystem::create_directories(p.parent_path());
        overwriteFile(p, content);
        return p;
    }
    void table(const json& t) { overwriteFile(Paths::codeSignerTable(), t.dump()); }

    testing::TempRoot root;
};

TEST_F(SignerTable, TheDigestIsSHA256OfTheContent) {
    // Known answer: SHA-256 of "abc".
    EXPECT_EQ(SignerTableCodeSigning::contentDigest(file("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(SignerTableCodeSigning::contentDigest(root.path() / "missing"));
    EXPECT_FALSE(SignerTableCodeSigning::contentDigest(root.path()));  // a folder
    const auto fifo = root.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(SignerTableCodeSigning::contentDigest(fifo));  // refused without blocking
}

TEST_F(SignerTable, AnIdentityFollowsTheContent) {
    const auto app = file("Applications/Game.app/Contents/MacOS/Game", "game v1");
    const auto digest = *SignerTableCodeSigning::contentDigest(app);
    // An upper-case key is read as the digest it spells.
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    table({{upper, {{"teamId", "GAMETEAM01"}, {"signingId", "com.example.game"}, {"platformBinary", true}}}});
    SignerTableCodeSigning signing;

    const CodeSigningIdentity expected{"GAMETEAM01", "com.example.game", true};
    EXPECT_EQ(signing.identityOfFile(app.string()), expected);
    // Copied and renamed: the same identity.
    std::filesystem::create_directories(root.path() / "Users/kid");
    std::filesystem::copy_file(app, root.path() / "Users/kid/renamed", std::filesystem::copy_options::none);
    EXPECT_EQ(signing.identityOfFile((root.path() / "Users/kid/renamed").string()), expected);
    // Modified: unsigned.
    overwriteFile(app, "game v2");
    EXPECT_FALSE(signing.identityOfFile(app.string()));
    EXPECT_FALSE(signing.identityOfFile((root.path() / "missing").string()));
}

TEST_F(SignerTable, TheTableIsReadAgainWhenItChangesAndABadOneKeepsTheLast) {
    const auto app = file("tool", "tool");
    const auto digest = *SignerTableCodeSigning::contentDigest(app);
    SignerTableCodeSigning signing;
    EXPECT_FALSE(signing.identityOfFile(app.string()));  // no table yet

    table({{digest, {{"teamId", "ONE"}}}});
    ASSERT_TRUE(signing.identityOfFile(app.string()));
    EXPECT_EQ(signing.identityOfFile(app.string())->teamId, "ONE");
    EXPECT_FALSE(signing.identityOfFile(app.string())->signingId);
    EXPECT_FALSE(signing.identityOfFile(app.string())->platformBinary);

    table({{digest, {{"teamId", "TWO"}}}});
    EXPECT_EQ(signing.identityOfFile(app.string())->teamId, "TWO");

    for (const std::string& bad : {std::string("{"), json{{digest, {{"signingId", "no team"}}}}.dump(),
                                  json{{digest, {{"teamId", 5}}}}.dump()}) {
        overwriteFile(Paths::codeSignerTable(), bad);
        ASSERT_TRUE(signing.identityOfFile(app.string())) << bad;
        EXPECT_EQ(signing.identityOfFile(app.string())->teamId, "TWO") << bad;
    }
    std::filesystem::remove(Paths::codeSignerTable());
    EXPECT_FALSE(signing.identityOfFile(app.string()));  // removed: nothing is signed
}

}  // namespace
}  // namespace mirelane
