#include "MirelanePlatform/sim/SimSecretStore.h"

namespace mirelane {

SecretLookup SimSecretStore::copyMatching(const SecretItemQuery& query) {
    std::lock_guard lock(mutex_);
    ++copyCalls_;
    if (copyFailure_) return SecretLookup{*copyFailure_, std::nullopt};
    auto it = items_.find(keyOf(query));
    if (it == items_.end()) return SecretLookup{SecretStatus::itemNotFound, std::nullopt};
    return SecretLookup{SecretStatus::success, SecretData(it->second.data.view())};
}

std::int32_t SimSecretStore::add(const SecretItemQuery& item, std::string_view data,
                                 SecretAccessibility accessibility) {
    std::lock_guard lock(mutex_);
    ++addCalls_;
    if (addFailure_) return *addFailure_;
    auto [it, inserted] = items_.try_emplace(keyOf(item), Item{SecretData(data), accessibility});
    (void)it;
    return inserted ? SecretStatus::success : SecretStatus::duplicateItem;
}

std::int32_t SimSecretStore::remove(const SecretItemQuery& query) {
    std::lock_guard lock(mutex_);
    if (removeFailure_) return *removeFailure_;
    return items_.erase(keyOf(query)) != 0 ? SecretStatus::success : SecretStatus::itemNotFound;
}

void SimSecretStore::failCopyWith(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    copyFailure_ = status;
}

void SimSecretStore::failAddWith(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    addFailure_ = status;
}

void SimSecretStore::failRemoveWith(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    removeFailure_ = status;
}

bool SimSecretStore::contains(const SecretItemQuery& query) const {
    std::lock_guard lock(mutex_);
    return items_.contains(keyOf(query));
}

std::optional<SecretAccessibility> SimSecretStore::accessibilityOf(const SecretItemQuery& query) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(keyOf(query));
    if (it == items_.end()) return std::nullopt;
    return it->second.accessibility;
}

std::size_t SimSecretStore::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t SimSecretStore::copyCalls() const {
    std::lock_guard lock(mutex_);
    return copyCalls_;
}

std::size_t SimSecretStore::addCalls() const {
    std::lock_guard lock(mutex_);
    return addCalls_;
}

}  // namespace mirelane
