#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <string.h>

namespace mirelane {

// Bytes of a secret held in memory: moved, never copied, and overwritten when
// released. It has no stream operator; secrets are never printed.
class SecretData {
public:
    SecretData() = default;
    explicit SecretData(std::string_view bytes) : bytes_(bytes) {}
    SecretData(SecretData&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    SecretData& operator=(SecretData&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
            other.clear();
        }
        return *this;
    }
    SecretData(const SecretData&) = delete;
    SecretData& operator=(const SecretData&) = delete;
    ~SecretData() { clear(); }

    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // Overwrites the whole buffer (including a short string's inline storage,
    // which a move leaves behind) and empties it.
    void clear() {
        if (bytes_.capacity() != 0) explicit_bzero(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }

private:
    std::string bytes_;
};

// Status codes of secret-store operations. The values are those of the
// system's own keychain, so that logs read the same on every platform.
namespace SecretStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t notAvailable = -25291;     // no store for this user or session
inline constexpr std::int32_t authFailed = -25293;       // the store refused access
inline constexpr std::int32_t duplicateItem = -25299;    // add of an item that exists
inline constexpr std::int32_t itemNotFound = -25300;     // no item matches
inline constexpr std::int32_t interactionNotAllowed = -25308;  // the store is locked
}  // namespace SecretStatus

// When an item may be read.
enum class SecretAccessibility {
    unspecified,        // the store's default
    afterFirstUnlock,   // once the user has unlocked the device after start
};

// What names one item: a generic password by service and account. Items that
// the user's other devices share (synchronizable) and local items are distinct.
struct SecretItemQuery {
    std::string service;
    std::string account;
    bool synchronizable = false;
};

// The result of a lookup: a status and, on success, the item's data. A store
// may (in principle) answer success without data; callers treat that as a
// failure.
struct SecretLookup {
    std::int32_t status = SecretStatus::itemNotFound;
    std::optional<SecretData> data;
};

// The user's secret store (the keychain): generic-password items by service
// and account. Implementations are thread-safe.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Finds the one item that matches; status itemNotFound when none does.
    virtual SecretLookup copyMatching(const SecretItemQuery& query) = 0;
    // Adds an item; an existing item with the same name is not replaced
    // (status duplicateItem).
    virtual std::int32_t add(const SecretItemQuery& item, std::string_view data, SecretAccessibility accessibility) = 0;
    // Deletes the items that match; itemNotFound when none does.
    virtual std::int32_t remove(const SecretItemQuery& query) = 0;
};

}  // namespace mirelane
