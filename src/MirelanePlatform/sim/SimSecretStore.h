#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "MirelanePlatform/base/SecretStore.h"

namespace mirelane {

// The secret store of the simulation backend: items held in memory for the
// life of the process, with failures that tests script per operation.
class SimSecretStore final : public SecretStore {
public:
    SecretLookup copyMatching(const SecretItemQuery& query) override;
    std::int32_t add(const SecretItemQuery& item, std::string_view data, SecretAccessibility accessibility) override;
    std::int32_t remove(const SecretItemQuery& query) override;

    // Scripted failures: while set, the operation does nothing and answers
    // this status (for example interactionNotAllowed for a locked store).
    void failCopyWith(std::optional<std::int32_t> status);
    void failAddWith(std::optional<std::int32_t> status);
    void failRemoveWith(std::optional<std::int32_t> status);

    // Inspection for tests.
    bool contains(const SecretItemQuery& query) const;
    std::optional<SecretAccessibility> accessibilityOf(const SecretItemQuery& query) const;
    std::size_t itemCount() const;
    // Counts of calls, by operation, including failed ones.
    std::size_t copyCalls() const;
    std::size_t addCalls() const;

private:
    using Key = std::tuple<std::string, std::string, bool>;
    struct Item {
        SecretData data;
        SecretAccessibility accessibility;
    };
    static Key keyOf(const SecretItemQuery& q) { return {q.service, q.account, q.synchronizable}; }

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    std::optional<std::int32_t> copyFailure_, addFailure_, removeFailure_;
    std::size_t copyCalls_ = 0, addCalls_ = 0;
};

}  // namespace mirelane
