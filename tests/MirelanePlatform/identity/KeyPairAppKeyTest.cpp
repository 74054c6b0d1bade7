// The app's device key: the user's secret store, mirrored in a local file.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MirelaneApple/identity/KeyPair.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessIdentity.h"
#include "MirelanePlatform/sim/SimSecretStore.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string raw(const KeyPair& kp) {
    return std::string(reinterpret_cast<const char*>(kp.seed().data()), kp.seed().size());
}

class AppKey : public ::testing::Test {
protected:
    void SetUp() override {
        KeyPair::setLog([this](std::string_view function, std::string_view message) {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(function) + " " + std::string(message));
        });
    }
    void TearDown() override { KeyPair::setLog({}); }

    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }
    void putInStore(const std::string& bytes) {
        ASSERT_EQ(store.add(KeyPair::keychainItem(), bytes, SecretAccessibility::afterFirstUnlock), SecretStatus::success);
    }
    void putInFile(const std::string& bytes) {
        fs::create_directories(KeyPair::localKeyFileURL().parent_path());
        ASSERT_TRUE(files::writeFileAtomically(KeyPair::localKeyFileURL(), bytes, 0600));
    }
    std::optional<std::string> fileContent() {
        auto r = files::readFile(KeyPair::localKeyFileURL());
        if (!r) return std::nullopt;
        return *r;
    }
    std::optional<std::string> storeContent() {
        auto r = store.copyMatching(KeyPair::keychainItem());
        if (!r.data) return std::nullopt;
        return std::string(r.data->view());
    }

    testing::TempRoot root;
    SimSecretStore store;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(AppKey, LocalFileLivesInTheUsersApplicationSupportFolder) {
    EXPECT_EQ(KeyPair::localKeyFileURL(),
              Paths::userAppSupport(ProcessIdentity::realUid()) / "device-signing-key.bin");
}

TEST_F(AppKey, StoreKeyWinsAndWritesAMissingLocalFile) {
    const auto kp = KeyPair::generate();
    putInStore(raw(kp));
    EXPECT_EQ(KeyPair::loadOrCreate(store).publicKey(), kp.publicKey());
    EXPECT_EQ(fileContent(), raw(kp));
    EXPECT_THAT(logged(), IsEmpty());

    // With a file present (even another key) nothing is written.
    const auto other = KeyPair::generate();
    putInFile(raw(other));
    EXPECT_EQ(KeyPair::loadOrCreate(store).publicKey(), kp.publicKey());
    EXPECT_EQ(fileContent(), raw(other));
}

TEST_F(AppKey, LocalFileKeyIsCopiedIntoAnEmptyStore) {
    const auto kp = KeyPair::generate();
    putInFile(raw(kp));
    EXPECT_EQ(KeyPair::loadOrCreate(store).publicKey(), kp.publicKey());
    EXPECT_EQ(storeContent(), raw(kp));
    EXPECT_EQ(store.accessibilityOf(KeyPair::keychainItem()), SecretAccessibility::afterFirstUnlock);
    EXPECT_THAT(logged(), ElementsAre("loadOrCreate() KeyPair: loaded from local file (Keychain unavailable)"));
}

TEST_F(AppKey, WronglySizedLocalFileGivesANewKeySavedToBoth) {
    putInFile(std::string(31, 'x'));
    const auto kp = KeyPair::loadOrCreate(store);
    EXPECT_EQ(storeContent(), raw(kp));
    EXPECT_EQ(fileContent(), raw(kp));
    EXPECT_THAT(logged(), ElementsAre("loadFromLocalFile() KeyPair: local file has unexpected size 31",
                                      "loadOrCreate() KeyPair: generating new keypair"));
}

TEST_F(AppKey, StoreFailuresDegradeToTheLocalFile) {
    store.failCopyWith(SecretStatus::interactionNotAllowed);
    store.failAddWith(SecretStatus::notAvailable);
    const auto kp = KeyPair::loadOrCreate(store);
    EXPECT_EQ(fileContent(), raw(kp));
    EXPECT_THAT(logged(), ElementsAre("loadOrCreate() KeyPair: Keychain load error: loadFailed(-25308)",
                                      "loadOrCreate() KeyPair: generating new keypair",
                                      "loadOrCreate() KeyPair: Keychain save error: saveFailed(-25291)",
                                      "loadOrCreate() KeyPair: persisted to local file only (Keychain unavailable)"));
    // The next start finds the key in the file.
    EXPECT_EQ(KeyPair::loadOrCreate(store).publicKey(), kp.publicKey());
}

TEST_F(AppKey, WronglySizedStoreItemIsALoadErrorNotANewIdentityOverTheFile) {
    putInStore(std::string(33, 'y'));
    const auto kp = KeyPair::generate();
    putInFile(raw(kp));
    EXPECT_EQ(KeyPair::loadOrCreate(store).publicKey(), kp.publicKey());
    EXPECT_THAT(logged(), ElementsAre("loadOrCreate() KeyPair: Keychain load error: incorrect key size",
                                      "loadOrCreate() KeyPair: loaded from local file (Keychain unavailable)"));
}

// A scheduler that runs each continuation at once after moving the fake clock.
struct FakeScheduler {
    testing::FakeClock& clock;
    std::vector<std::chrono::milliseconds> delays;
    std::function<void()> beforePoll;
    PollScheduler get() {
        return [this](std::chrono::milliseconds d, std::function<void()> then) {
            delays.push_back(d);
            clock.advance(d);
            if (beforePoll) beforePoll();
            then();
        };
    }
};

TEST_F(AppKey, WaitingForSyncPollsUntilTheDeadlineThenCreates) {
    testing::FakeClock clock;
    for (double timeout : {0.0, -1.0, 2.0}) {
        SimSecretStore fresh;
        fs::remove(KeyPair::localKeyFileURL());
        FakeScheduler sched{clock};
        std::optional<KeyPair> got;
        KeyPair::loadOrCreateWaitingForSync(fresh, timeout, clock, sched.get(), [&](KeyPair kp) { got = kp; });
        ASSERT_TRUE(got);
        EXPECT_EQ(sched.delays.size(), timeout > 0 ? 4u : 0u) << timeout;
        for (auto d : sched.delays) EXPECT_EQ(d, std::chrono::milliseconds(500));
        EXPECT_TRUE(fileContent());
        EXPECT_EQ(fresh.copyCalls(), 2u + sched.delays.size());  // first look, polls, the final loadOrCreate
    }
}

TEST_F(AppKey, WaitingForSyncTakesAKeyThatArrivesWhilePolling) {
    testing::FakeClock clock;
    FakeScheduler sched{clock};
    const auto synced = KeyPair::generate();
    int polls = 0;
    sched.beforePoll = [&] {
        if (++polls == 3) putInStore(raw(synced));
    };
    std::optional<KeyPair> got;
    KeyPair::loadOrCreateWaitingForSync(store, 30, clock, sched.get(), [&](KeyPair kp) { got = kp; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->publicKey(), synced.publicKey());
    EXPECT_EQ(sched.delays.size(), 3u);
    EXPECT_EQ(fileContent(), raw(synced));
}

TEST_F(AppKey, WaitingForSyncPrefersTheLocalFileWhereLoadOrCreatePrefersTheStore) {
    const auto inStore = KeyPair::generate(), inFile = KeyPair::generate();
    putInStore(raw(inStore));
    putInFile(raw(inFile));
    testing::FakeClock clock;
    FakeScheduler sched{clock};
    std::optional<KeyPair> got;
    KeyPair::loadOrCreateWaitingForSync(store, 5, clock, sched.get(), [&](KeyPair kp) { got = kp; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->publicKey(), inFile.publicKey());
    EXPECT_TRUE(sched.delays.empty());
    EXPECT_EQ(KeyPair::loadOrCreate(store).publicKey(), inStore.publicKey());
}

TEST_F(AppKey, WaitingForSyncOnRealTimers) {
    Dispatcher dispatcher(1);
    SerialQueue queue("test.keypair.sync", dispatcher);
    const auto kp = KeyPair::generate();
    putInStore(raw(kp));
    store.failCopyWith(SecretStatus::interactionNotAllowed);
    std::mutex m;
    std::condition_variable cv;
    std::optional<KeyPair> got;
    // The store fails the first look; the first poll (0.5 s later) finds the key.
    KeyPair::loadOrCreateWaitingForSync(store, 10, Clock::system(), KeyPair::timerScheduler(queue), [&](KeyPair k) {
        std::lock_guard lock(m);
        got = k;
        cv.notify_all();
    });
    store.failCopyWith(std::nullopt);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.has_value(); }));
    EXPECT_EQ(got->publicKey(), kp.publicKey());
    EXPECT_THAT(logged(), ElementsAre("loadOrCreateWaitingForSync(timeoutSeconds:) KeyPair: Keychain load error (sync "
                                      "wait): loadFailed(-25308)"));
}

TEST_F(AppKey, ProbeAndDelete) {
    EXPECT_TRUE(KeyPair::isICloudKeychainAvailable(store));
    EXPECT_EQ(store.itemCount(), 0u);  // the probe item is removed again
    store.failAddWith(SecretStatus::notAvailable);
    EXPECT_FALSE(KeyPair::isICloudKeychainAvailable(store));
    store.failAddWith(std::nullopt);

    const auto kp = KeyPair::loadOrCreate(store);
    ASSERT_TRUE(storeContent());
    ASSERT_TRUE(fileContent());
    lines.clear();
    KeyPair::deleteFromKeychain(store);
    EXPECT_FALSE(storeContent());
    EXPECT_FALSE(fileContent());
    KeyPair::deleteFromKeychain(store);  // neither present: silent
    EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace mirelane
