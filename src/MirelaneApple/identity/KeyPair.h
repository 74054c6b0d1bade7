#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/SecretStore.h"
#include "MirelanePlatform/base/SysError.h"

namespace mirelane {

class SerialQueue;
struct DaemonDeviceKeyOutcome;

// Why the secret store could not load or save the device key: the store's
// status code (SecretStatus).
struct KeychainError {
    enum class Kind { loadFailed, saveFailed };
    Kind kind;
    std::int32_t status;
    std::string description() const;  // "loadFailed(-25308)"
};

// Why the daemon's device.key did not load.
struct DeviceKeyLoadError {
    enum class Kind {
        fileSystem,       // missing or unreadable file (sys holds the error)
        keyConstruction,  // the content is not a 32-byte seed (length holds its size)
    };
    Kind kind;
    SysError sys;
    std::size_t length = 0;
    std::string description() const;
    bool fileMissing() const { return kind == Kind::fileSystem && sys.code == ENOENT; }
};

// Runs `then` after `delay` without blocking a thread (a timer on a queue in
// production, an advancing fake clock in tests).
using PollScheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> then)>;

// Where the app-side key operations log: (operation name, message). The
// default is the shared file log (MLLog); tests capture the lines instead.
using KeyPairLog = std::function<void(std::string_view function, std::string_view message)>;

// The device's identity: one Ed25519 signing key. Immutable after
// construction; copies are cheap and may be shared between threads. The seed
// is wiped when a copy is destroyed and is never logged or printed.
class KeyPair {
public:
    static constexpr std::size_t seedSize = 32;
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;
    using PublicKey = std::array<std::uint8_t, publicKeySize>;
    using Signature = std::array<std::uint8_t, signatureSize>;

    // The key from its raw form, the 32-byte seed; any 32 bytes are a valid
    // seed, any other length is incorrectKeySize.
    static std::expected<KeyPair, crypto::CryptoError> fromSeed(crypto::ByteView seed);
    // A new random key.
    static KeyPair generate();

    // The raw form of the private key (the seed). Secret: never log it.
    crypto::ByteView seed() const { return secretKey_.bytes().first(seedSize); }
    // libsodium's 64-byte secret-key layout: seed, then the public key.
    const crypto::SecretArray<64>& sodiumSecretKey() const { return secretKey_; }

    const PublicKey& publicKey() const { return publicKey_; }
    // Standard base64 of the 32 public-key bytes: 44 characters ending in "=".
    std::string publicKeyBase64() const;
    // The X25519 public key whose private key is the seed itself (no hashing).
    // Not the key the end-to-end agreement uses.
    PublicKey agreementPublicKey() const;
    std::string agreementPublicKeyBase64() const;

    // Ed25519 signature of data.
    Signature sign(crypto::ByteView data) const;
    // True when signature is a valid Ed25519 signature of data by publicKey.
    static bool verify(crypto::ByteView signature, crypto::ByteView data, crypto::ByteView publicKey);

    // --- The daemon's key file, /Library/Application Support/Mirelane/device.key ---
    static std::filesystem::path daemonDeviceKeyPath();
    // Writes the 32 seed bytes: the folder is created when missing, the file is
    // replaced atomically with mode 0600 (owner root when running as root).
    SysResult<void> saveDaemonDeviceKey() const;
    // Reads the file; fails with the file system's error or, for a content of
    // any length but 32, with keyConstruction.
    static std::expected<KeyPair, DeviceKeyLoadError> loadDaemonDeviceKey();
    // The daemon's start-up: the stored key, else a new one. A file that exists
    // but does not load is moved aside ("device.key.bad-<time>") before a new
    // key replaces it; if it cannot be moved aside no key is made, so a
    // transient fault never destroys the device's identity. Does not log.
    static DaemonDeviceKeyOutcome loadOrCreateDaemonDeviceKey(const Clock& clock = Clock::system());
    // The same with the move-aside step given (tests make it fail).
    using MoveAside = std::function<SysResult<std::filesystem::path>(const std::filesystem::path&, std::int64_t)>;
    static DaemonDeviceKeyOutcome loadOrCreateDaemonDeviceKey(const Clock& clock, const MoveAside& moveAside);

    // --- The app's key: the user's secret store, mirrored in a local file ---
    static const SecretItemQuery& keychainItem();  // "local.mirelane.keypair" / "device-signing-key", synchronizable
    // <user's Application Support>/Mirelane/device-signing-key.bin
    static std::filesystem::path localKeyFileURL();

    // Always gives a key: the store's, else the local file's, else a new one
    // saved to both (see the implementation for the exact order).
    static KeyPair loadOrCreate(SecretStore& store);
    // Waits up to timeoutSeconds for a key that the user's other devices may
    // still be bringing into the store, polling every 0.5 s through schedule,
    // then falls back to loadOrCreate. The local file wins over the store.
    // done runs exactly once, on the scheduler's thread or the caller's.
    static void loadOrCreateWaitingForSync(SecretStore& store, double timeoutSeconds, const Clock& clock,
                                           PollScheduler schedule, std::function<void(KeyPair)> done);
    // A PollScheduler on a serial queue's timers.
    static PollScheduler timerScheduler(SerialQueue& queue);
    // True when a synchronizable probe item can be added (and removes it again).
    static bool isICloudKeychainAvailable(SecretStore& store);
    // Removes the store's item and the local file.
    static void deleteFromKeychain(SecretStore& store);

    // The steps the operations above are made of.
    using KeychainLoadError = std::variant<KeychainError, crypto::CryptoError>;
    static std::expected<std::optional<KeyPair>, KeychainLoadError> loadFromKeychain(SecretStore& store);
    static std::expected<void, KeychainError> saveToKeychain(SecretStore& store, const KeyPair& keyPair);
    static std::optional<KeyPair> loadFromLocalFile();
    static void saveToLocalFile(const KeyPair& keyPair);

    // Replaces where the app-side operations log; an empty function restores
    // the default.
    static void setLog(KeyPairLog log);

private:
    KeyPair() = default;
    crypto::SecretArray<64> secretKey_;
    PublicKey publicKey_{};
};

// What the daemon's start-up made of its device key.
struct DaemonDeviceKeyOutcome {
    std::optional<KeyPair> keyPair;            // absent: the daemon runs without a device key
    bool generated = false;                          // a new key was made and saved
    std::optional<DeviceKeyLoadError> loadError;     // why the stored key was not used
    std::optional<std::filesystem::path> movedAside; // where an unusable key file was kept
    std::optional<SysError> moveAsideError;          // why an unusable key file could not be kept
    std::optional<SysError> saveError;               // why a new key could not be stored
};

// Test printing shows the public key only.
void PrintTo(const KeyPair& keyPair, std::ostream* os);

std::string describe(const KeyPair::KeychainLoadError& error);

}  // namespace mirelane
