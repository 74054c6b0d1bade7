#include "MirelaneApple/identity/KeyPair.h"

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/IdentityTestSupport.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessIdentity.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

namespace fs = std::filesystem;
using testing::hexOf;
using testing::unhex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// RFC 8032 section 7.1, tests 1 to 3.
TEST(KeyPair, Rfc8032Vectors) {
    const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
         "5141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
         "b00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
         "c027beceea1ec40a"},
    };
    for (const auto& [seed, pub, msg, sig] : cases) {
        auto kp = KeyPair::fromSeed(unhex(seed));
        ASSERT_TRUE(kp);
        EXPECT_EQ(hexOf(kp->publicKey()), pub);
        EXPECT_EQ(hexOf(kp->seed()), seed);
        const auto message = unhex(msg);
        EXPECT_EQ(hexOf(kp->sign(message)), sig);
        EXPECT_TRUE(KeyPair::verify(unhex(sig), message, unhex(pub)));
        auto altered = message;
        altered.push_back(0);
        EXPECT_FALSE(KeyPair::verify(unhex(sig), altered, unhex(pub)));
    }
}

TEST(KeyPair, VerifyRefusesMalformedInput) {
    const auto kp = KeyPair::generate();
    const auto sig = kp.sign(crypto::view("m"));
    const std::vector<std::uint8_t> sigV(sig.begin(), sig.end()), pub(kp.publicKey().begin(), kp.publicKey().end());
    EXPECT_TRUE(KeyPair::verify(sigV, crypto::view("m"), pub));
    EXPECT_FALSE(KeyPair::verify(std::vector<std::uint8_t>(sigV.begin(), sigV.end() - 1), crypto::view("m"), pub));
    EXPECT_FALSE(KeyPair::verify(sigV, crypto::view("m"), std::vector<std::uint8_t>(pub.begin(), pub.end() - 1)));
    EXPECT_FALSE(KeyPair::verify(sigV, crypto::view("m"), std::vector<std::uint8_t>(32, 0)));  // small order
}

TEST(KeyPair, SeedRoundTripsAndOtherLengthsFail) {
    const auto kp = KeyPair::generate();
    auto again = KeyPair::fromSeed(kp.seed());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), kp.publicKey());
    EXPECT_EQ(hexOf(again->seed()), hexOf(kp.seed()));
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        EXPECT_EQ(KeyPair::fromSeed(std::vector<std::uint8_t>(n, 1)).error(), crypto::CryptoError::incorrectKeySize) << n;
    }
    EXPECT_NE(KeyPair::generate().publicKey(), kp.publicKey());
}

TEST(KeyPair, PublicKeyTextsAndAgreementKey) {
    for (int i = 0; i < 8; ++i) {
        const std::string text = KeyPair::generate().publicKeyBase64();
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(text.back(), '=');
    }
    // The agreement key treats the seed itself as an X25519 private key
    // (RFC 7748's example key pair of Alice).
    auto kp = KeyPair::fromSeed(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(hexOf(kp->agreementPublicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(kp->agreementPublicKeyBase64(), base64::encode(std::span<const std::uint8_t>(kp->agreementPublicKey())));
    EXPECT_EQ(kp->publicKeyBase64(), base64::encode(std::span<const std::uint8_t>(kp->publicKey())));
}

// ---------------------------------------------------------------- device.key

class DaemonDeviceKey : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::FakeClock clock;
    fs::path keyFile() const { return KeyPair::daemonDeviceKeyPath(); }
    void writeRaw(std::string_view bytes) const {
        fs::create_directories(keyFile().parent_path());
        ASSERT_TRUE(files::writeFileAtomically(keyFile(), bytes, 0600));
    }
    std::vector<fs::path> badFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(keyFile().parent_path())) {
            if (e.path().filename().string().starts_with("device.key.bad-")) out.push_back(e.path());
        }
        return out;
    }
};

TEST_F(DaemonDeviceKey, SaveCreatesTheFolderAndLoadGivesTheSameKey) {
    ASSERT_FALSE(fs::exists(Paths::appSupport()));
    const auto kp = KeyPair::generate();
    ASSERT_TRUE(kp.saveDaemonDeviceKey());
    EXPECT_EQ(keyFile(), Paths::under("/Library/Application Support/Mirelane/device.key"));
    struct stat st {};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    auto content = files::readFile(keyFile());
    EXPECT_EQ(hexOf(*content), hexOf(kp.seed()));
    auto loaded = KeyPair::loadDaemonDeviceKey();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->publicKey(), kp.publicKey());
    // Saving again replaces the file (no temporary left behind).
    ASSERT_TRUE(KeyPair::generate().saveDaemonDeviceKey());
    EXPECT_EQ(std::distance(fs::directory_iterator(keyFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DaemonDeviceKey, LoadFailures) {
    auto missing = KeyPair::loadDaemonDeviceKey();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().fileMissing());
    for (std::size_t n : {0u, 31u, 33u, 5000u}) {
        writeRaw(std::string(n, 'k'));
        auto r = KeyPair::loadDaemonDeviceKey();
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, DeviceKeyLoadError::Kind::keyConstruction) << n;
        EXPECT_FALSE(r.error().fileMissing());
    }
}

TEST_F(DaemonDeviceKey, StartUpUsesAStoredKeyAsIs) {
    const auto kp = KeyPair::generate();
    ASSERT_TRUE(kp.saveDaemonDeviceKey());
    auto out = KeyPair::loadOrCreateDaemonDeviceKey(clock);
    ASSERT_TRUE(out.keyPair);
    EXPECT_EQ(out.keyPair->publicKey(), kp.publicKey());
    EXPECT_FALSE(out.generated);
    EXPECT_FALSE(out.loadError);
}

TEST_F(DaemonDeviceKey, StartUpWithoutAFileMakesAndStoresAKey) {
    auto out = KeyPair::loadOrCreateDaemonDeviceKey(clock);
    ASSERT_TRUE(out.keyPair);
    EXPECT_TRUE(out.generated);
    EXPECT_FALSE(out.movedAside);
    EXPECT_TRUE(badFiles().empty());
    EXPECT_EQ(KeyPair::loadDaemonDeviceKey()->publicKey(), out.keyPair->publicKey());
}

TEST_F(DaemonDeviceKey, StartUpMovesAWronglySizedFileAsideBeforeMakingANewKey) {
    for (std::size_t n : {31u, 33u}) {
        const std::string old(n, static_cast<char>('a' + n % 26));
        writeRaw(old);
        auto out = KeyPair::loadOrCreateDaemonDeviceKey(clock);
        ASSERT_TRUE(out.keyPair);
        EXPECT_TRUE(out.generated);
        ASSERT_TRUE(out.movedAside);
        EXPECT_EQ(out.movedAside->filename().string(),
                  "device.key.bad-" + std::to_string(toUnixSecondsFloor(clock.now())));
        EXPECT_EQ(*files::readFile(*out.movedAside), old);  // kept, byte for byte
        EXPECT_EQ(*files::fileSize(keyFile()), 32u);
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(badFiles().size(), 2u);
}

TEST_F(DaemonDeviceKey, StartUpKeepsAnUnmovableFileAndMakesNoKey) {
    writeRaw(std::string(31, 'x'));
    // A disk that fails the rename (read-only, failing): the file stays, and
    // no new identity is written over it.
    auto failing = [](const fs::path& p, std::int64_t) -> SysResult<fs::path> {
        return std::unexpected(SysError{EIO, "rename " + p.string()});
    };
    auto out = KeyPair::loadOrCreateDaemonDeviceKey(clock, failing);
    EXPECT_FALSE(out.keyPair);
    EXPECT_FALSE(out.generated);
    ASSERT_TRUE(out.moveAsideError);
    EXPECT_EQ(out.moveAsideError->code, EIO);
    EXPECT_EQ(*files::readFile(keyFile()), std::string(31, 'x'));

    // A file that vanished before the move is no reason to stay without a key.
    auto vanished = [](const fs::path& p, std::int64_t) -> SysResult<fs::path> {
        return std::unexpected(SysError{ENOENT, "rename " + p.string()});
    };
    out = KeyPair::loadOrCreateDaemonDeviceKey(clock, vanished);
    EXPECT_TRUE(out.keyPair);
    EXPECT_TRUE(out.generated);
}

TEST_F(DaemonDeviceKey, StartUpMovesAnUnreadableFileAsideToo) {
    // A folder where the file should be: the read fails, the key is kept aside.
    fs::create_directories(keyFile() / "inside");
    auto out = KeyPair::loadOrCreateDaemonDeviceKey(clock);
    ASSERT_TRUE(out.loadError);
    EXPECT_EQ(out.loadError->kind, DeviceKeyLoadError::Kind::fileSystem);
    ASSERT_TRUE(out.movedAside);
    EXPECT_TRUE(fs::is_directory(*out.movedAside / "inside"));
    ASSERT_TRUE(out.keyPair);
    EXPECT_EQ(KeyPair::loadDaemonDeviceKey()->publicKey(), out.keyPair->publicKey());
}

// ---------------------------------------------------------------- app key

}  // namespace
}  // namespace mirelane
