#include "MirelanePlatform/sim/SimSecretStore.h"

#include <gtest/gtest.h>

namespace mirelane {
namespace {

TEST(SimSecretStore, AddFindRemove) {
    SimSecretStore store;
    const SecretItemQuery item{"svc", "acct", true};
    EXPECT_EQ(store.copyMatching(item).status, SecretStatus::itemNotFound);
    EXPECT_EQ(store.add(item, "secret", SecretAccessibility::afterFirstUnlock), SecretStatus::success);
    // No replacement: a second add of the same name is refused.
    EXPECT_EQ(store.add(item, "other", SecretAccessibility::afterFirstUnlock), SecretStatus::duplicateItem);
    auto found = store.copyMatching(item);
    ASSERT_EQ(found.status, SecretStatus::success);
    ASSERT_TRUE(found.data);
    EXPECT_EQ(found.data->view(), "secret");
    EXPECT_EQ(store.accessibilityOf(item), SecretAccessibility::afterFirstUnlock);
    // Synchronizable and local items are distinct.
    EXPECT_EQ(store.copyMatching({"svc", "acct", false}).status, SecretStatus::itemNotFound);
    EXPECT_EQ(store.remove(item), SecretStatus::success);
    EXPECT_EQ(store.remove(item), SecretStatus::itemNotFound);
    EXPECT_EQ(store.itemCount(), 0u);
}

TEST(SimSecretStore, ScriptedFailuresLeaveTheItemsAlone) {
    SimSecretStore store;
    const SecretItemQuery item{"svc", "acct", true};
    ASSERT_EQ(store.add(item, "secret", SecretAccessibility::unspecified), SecretStatus::success);
    store.failCopyWith(SecretStatus::interactionNotAllowed);
    store.failAddWith(SecretStatus::notAvailable);
    store.failRemoveWith(SecretStatus::authFailed);
    auto locked = store.copyMatching(item);
    EXPECT_EQ(locked.status, SecretStatus::interactionNotAllowed);
    EXPECT_FALSE(locked.data);
    EXPECT_EQ(store.add({"svc", "new", true}, "x", SecretAccessibility::unspecified), SecretStatus::notAvailable);
    EXPECT_EQ(store.remove(item), SecretStatus::authFailed);
    store.failCopyWith(std::nullopt);
    store.failAddWith(std::nullopt);
    store.failRemoveWith(std::nullopt);
    EXPECT_EQ(store.itemCount(), 1u);
    EXPECT_EQ(store.copyMatching(item).data->view(), "secret");
    EXPECT_EQ(store.copyCalls(), 2u);
    EXPECT_EQ(store.addCalls(), 2u);
}

TEST(SecretData, MovesWithoutCopiesAndEmptiesTheSource) {
    SecretData a(std::string(40, 's'));
    SecretData b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
    EXPECT_EQ(b.view(), std::string(40, 's'));
    SecretData c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.size(), 40u);
    c.clear();
    EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace mirelane
