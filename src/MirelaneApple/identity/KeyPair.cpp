#include "MirelaneApple/identity/KeyPair.h"

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>

#include <sodium.h>
#include <uuid/uuid.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneSharedCore/FileLog.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessIdentity.h"

namespace mirelane {

namespace fs = std::filesystem;
using crypto::ByteView;

// ---------------------------------------------------------------- errors

std::string KeychainError::description() const {
    return std::string(kind == Kind::loadFailed ? "loadFailed(" : "saveFailed(") + std::to_string(status) + ")";
}

std::string DeviceKeyLoadError::description() const {
    if (kind == Kind::keyConstruction) {
        return "invalid device key: " + std::to_string(length) + " bytes instead of 32";
    }
    return sys.message();
}

std::string describe(const KeyPair::KeychainLoadError& error) {
    if (const auto* k = std::get_if<KeychainError>(&error)) return k->description();
    return crypto::describe(std::get<crypto::CryptoError>(error));
}

void PrintTo(const KeyPair& keyPair, std::ostream* os) { *os << "KeyPair(" << keyPair.publicKeyBase64() << ")"; }

// ---------------------------------------------------------------- the key

std::expected<KeyPair, crypto::CryptoError> KeyPair::fromSeed(ByteView seed) {
    if (seed.size() != seedSize) return std::unexpected(crypto::CryptoError::incorrectKeySize);
    crypto::ensureInitialised();
    KeyPair kp;
    if (crypto_sign_seed_keypair(kp.publicKey_.data(), kp.secretKey_.data(), seed.data()) != 0) {
        return std::unexpected(crypto::CryptoError::underlyingCoreCryptoError);
    }
    return kp;
}

KeyPair KeyPair::generate() {
    crypto::SecretArray<seedSize> seed;
    crypto::randomBytes(std::span<std::uint8_t>(seed.data(), seedSize));
    // Any 32 bytes are a seed, so this cannot fail.
    return *fromSeed(seed.bytes());
}

std::string KeyPair::publicKeyBase64() const { return base64::encode(ByteView(publicKey_)); }

KeyPair::PublicKey KeyPair::agreementPublicKey() const {
    return crypto::x25519Base(std::span<const std::uint8_t, 32>(secretKey_.data(), 32));
}

std::string KeyPair::agreementPublicKeyBase64() const {
    const PublicKey pk = agreementPublicKey();
    return base64::encode(ByteView(pk));
}

KeyPair::Signature KeyPair::sign(ByteView data) const {
    Signature sig{};
    // Detached Ed25519 signing of memory has no failure path in libsodium.
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secretKey_.data());
    return sig;
}

bool KeyPair::verify(ByteView signature, ByteView data, ByteView publicKey) {
    if (signature.size() != signatureSize || publicKey.size() != publicKeySize) return false;
    crypto::ensureInitialised();
    return crypto_sign_verify_detached(signature.data(), data.data(), data.size(), publicKey.data()) == 0;
}

// ---------------------------------------------------------------- daemon key file

fs::path KeyPair::daemonDeviceKeyPath() { return Paths::appSupport() / "device.key"; }

SysResult<void> KeyPair::saveDaemonDeviceKey() const {
    const fs::path path = daemonDeviceKeyPath();
    if (auto made = files::makeDirectories(path.parent_path()); !made) return std::unexpected(made.error());
    // Atomic replacement: a crash mid-write leaves the old key or the new one,
    // never a truncated file that would cost the device its identity.
    const ByteView raw = seed();
    if (auto w = files::writeFileAtomically(
            path, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), 0600);
        !w) {
        return std::unexpected(w.error());
    }
    return files::setModeAndOwner(path, 0600, uid_t{0}, std::nullopt);
}

std::expected<KeyPair, DeviceKeyLoadError> KeyPair::loadDaemonDeviceKey() {
    // Anything much larger than a seed is not a key; the cap keeps a stray
    // large file from being read whole.
    auto content = files::readFile(daemonDeviceKeyPath(), 4096);
    if (!content) {
        if (content.error().code == EFBIG) {
            return std::unexpected(DeviceKeyLoadError{DeviceKeyLoadError::Kind::keyConstruction, {}, 4097});
        }
        return std::unexpected(DeviceKeyLoadError{DeviceKeyLoadError::Kind::fileSystem, content.error(), 0});
    }
    SecretData secret(*content);
    crypto::wipe(content->data(), content->size());
    auto kp = fromSeed(crypto::view(secret.view()));
    if (!kp) {
        return std::unexpected(DeviceKeyLoadError{DeviceKeyLoadError::Kind::keyConstruction, {}, secret.size()});
    }
    return std::move(*kp);
}

DaemonDeviceKeyOutcome KeyPair::loadOrCreateDaemonDeviceKey(const Clock& clock) {
    return loadOrCreateDaemonDeviceKey(clock, files::moveAside);
}

DaemonDeviceKeyOutcome KeyPair::loadOrCreateDaemonDeviceKey(const Clock& clock, const MoveAside& moveAside) {
    DaemonDeviceKeyOutcome out;
    auto loaded = loadDaemonDeviceKey();
    if (loaded) {
        out.keyPair = std::move(*loaded);
        return out;
    }
    out.loadError = loaded.error();
    if (!loaded.error().fileMissing()) {
        auto aside = moveAside(daemonDeviceKeyPath(), toUnixSecondsFloor(clock.now()));
        if (aside) {
            out.movedAside = *aside;
        } else if (aside.error().code != ENOENT) {
            // The old key stays where it is, untouched; better no key this
            // run than a new identity over one that may still be good.
            out.moveAsideError = aside.error();
            return out;
        }
    }
    KeyPair fresh = generate();
    if (auto saved = fresh.saveDaemonDeviceKey(); !saved) {
        out.saveError = saved.error();
        return out;
    }
    out.keyPair = std::move(fresh);
    out.generated = true;
    return out;
}

// ---------------------------------------------------------------- app key

namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

KeyPairLog& logSink() {
    static KeyPairLog sink;
    return sink;
}

void logLine(std::string_view function, std::string_view message) {
    KeyPairLog sink;
    {
        std::lock_guard lock(logMutex());
        sink = logSink();
    }
    if (sink) {
        sink(function, message);
        return;
    }
    // The source file by its name alone: no folder of the checkout in the programs.
    mllog(message, function, "KeyPair.cpp");
}

bool localFileExists() {
    std::error_code ec;
    return fs::exists(KeyPair::localKeyFileURL(), ec);
}

std::string newUuidText() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace

void KeyPair::setLog(KeyPairLog log) {
    std::lock_guard lock(logMutex());
    logSink() = std::move(log);
}

const SecretItemQuery& KeyPair::keychainItem() {
    static const SecretItemQuery item{"local.mirelane.keypair", "device-signing-key", true};
    return item;
}

fs::path KeyPair::localKeyFileURL() {
    return Paths::userAppSupport(ProcessIdentity::realUid()) / "device-signing-key.bin";
}

std::expected<std::optional<KeyPair>, KeyPair::KeychainLoadError> KeyPair::loadFromKeychain(SecretStore& store) {
    SecretLookup found = store.copyMatching(keychainItem());
    if (found.status == SecretStatus::itemNotFound) return std::optional<KeyPair>{};
    if (found.status != SecretStatus::success || !found.data) {
        return std::unexpected(KeychainError{KeychainError::Kind::loadFailed, found.status});
    }
    auto kp = fromSeed(crypto::view(found.data->view()));
    if (!kp) return std::unexpected(kp.error());
    return std::optional<KeyPair>(std::move(*kp));
}

std::expected<void, KeychainError> KeyPair::saveToKeychain(SecretStore& store, const KeyPair& keyPair) {
    const ByteView raw = keyPair.seed();
    // No delete or update first: an existing item makes the add fail.
    const std::int32_t status =
        store.add(keychainItem(), std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                  SecretAccessibility::afterFirstUnlock);
    if (status != SecretStatus::success) return std::unexpected(KeychainError{KeychainError::Kind::saveFailed, status});
    return {};
}

std::optional<KeyPair> KeyPair::loadFromLocalFile() {
    static constexpr std::string_view fn = "loadFromLocalFile()";
    const fs::path path = localKeyFileURL();
    if (!localFileExists()) return std::nullopt;
    auto content = files::readFile(path, 1u << 20);
    if (!content) {
        logLine(fn, "KeyPair: local file load error: " + content.error().message());
        return std::nullopt;
    }
    SecretData secret(*content);
    crypto::wipe(content->data(), content->size());
    if (secret.size() != seedSize) {
        logLine(fn, "KeyPair: local file has unexpected size " + std::to_string(secret.size()));
        return std::nullopt;
    }
    auto kp = fromSeed(crypto::view(secret.view()));
    if (!kp) {
        logLine(fn, std::string("KeyPair: local file load error: ") + crypto::describe(kp.error()));
        return std::nullopt;
    }
    return std::move(*kp);
}

void KeyPair::saveToLocalFile(const KeyPair& keyPair) {
    static constexpr std::string_view fn = "saveToLocalFile(_:)";
    const fs::path path = localKeyFileURL();
    if (auto made = files::makeDirectories(path.parent_path()); !made) {
        logLine(fn, "KeyPair: failed to create key directory: " + made.error().message());
    }
    const ByteView raw = keyPair.seed();
    if (auto w = files::writeFileAtomically(
            path, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), 0600);
        !w) {
        logLine(fn, "KeyPair: local file save error: " + w.error().message());
    }
}

KeyPair KeyPair::loadOrCreate(SecretStore& store) {
    static constexpr std::string_view fn = "loadOrCreate()";
    auto fromStore = loadFromKeychain(store);
    if (!fromStore) {
        logLine(fn, "KeyPair: Keychain load error: " + describe(fromStore.error()));
    } else if (*fromStore) {
        if (!localFileExists()) saveToLocalFile(**fromStore);
        return std::move(**fromStore);
    }

    if (auto local = loadFromLocalFile()) {
        logLine(fn, "KeyPair: loaded from local file (Keychain unavailable)");
        (void)saveToKeychain(store, *local);
        return std::move(*local);
    }

    logLine(fn, "KeyPair: generating new keypair");
    KeyPair fresh = generate();
    if (auto saved = saveToKeychain(store, fresh); saved) {
        saveToLocalFile(fresh);
        return fresh;
    } else {
        logLine(fn, "KeyPair: Keychain save error: " + saved.error().description());
    }
    saveToLocalFile(fresh);
    logLine(fn, "KeyPair: persisted to local file only (Keychain unavailable)");
    return fresh;
}

namespace {

// One wait for a synced key: polls the store every half second until a key
// appears or the deadline passes.
struct SyncWait : std::enable_shared_from_this<SyncWait> {
    static constexpr std::string_view fn = "loadOrCreateWaitingForSync(timeoutSeconds:)";

    SecretStore& store;
    const Clock& clock;
    Date deadline;
    PollScheduler schedule;
    std::function<void(KeyPair)> done;

    SyncWait(SecretStore& s, const Clock& c, Date d, PollScheduler sch, std::function<void(KeyPair)> dn)
        : store(s), clock(c), deadline(d), schedule(std::move(sch)), done(std::move(dn)) {}

    void next() {
        if (clock.now() >= deadline) {
            done(KeyPair::loadOrCreate(store));
            return;
        }
        auto self = shared_from_this();
        schedule(std::chrono::milliseconds(500), [self] { self->poll(); });
    }

    void poll() {
        auto found = KeyPair::loadFromKeychain(store);
        if (!found) {
            logLine(fn, "KeyPair: Keychain poll error: " + describe(found.error()));
        } else if (*found) {
            if (!localFileExists()) KeyPair::saveToLocalFile(**found);
            done(std::move(**found));
            return;
        }
        next();
    }
};

}  // namespace

void KeyPair::loadOrCreateWaitingForSync(SecretStore& store, double timeoutSeconds, const Clock& clock,
                                         PollScheduler schedule, std::function<void(KeyPair)> done) {
    if (auto local = loadFromLocalFile()) {
        (void)saveToKeychain(store, *local);
        done(std::move(*local));
        return;
    }
    auto found = loadFromKeychain(store);
    if (!found) {
        logLine(SyncWait::fn, "KeyPair: Keychain load error (sync wait): " + describe(found.error()));
    } else if (*found) {
        if (!localFileExists()) saveToLocalFile(**found);
        done(std::move(**found));
        return;
    }
    // A time-out that is not a positive number waits for nothing; a huge one
    // stops at the end of representable time.
    const double t = std::isfinite(timeoutSeconds) ? timeoutSeconds : (timeoutSeconds > 0 ? 1e18 : 0.0);
    const Date now = clock.now();
    Date deadline = now;
    if (t > 0) {
        const auto whole = static_cast<std::int64_t>(std::min(t, 1e18));
        const auto frac = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(t - whole));
        deadline = addSaturating(now, secondsSaturating(whole)) + frac;
    }
    auto wait = std::make_shared<SyncWait>(store, clock, deadline, std::move(schedule), std::move(done));
    wait->next();
}

PollScheduler KeyPair::timerScheduler(SerialQueue& queue) {
    return [&queue](std::chrono::milliseconds delay, std::function<void()> then) {
        // The timer must outlive this call (destroying it cancels it); it is
        // released once it has fired.
        struct Holder {
            std::mutex mutex;
            std::shared_ptr<Timer> timer;
            bool fired = false;
        };
        auto holder = std::make_shared<Holder>();
        auto timer = Timer::after(queue, delay, [holder, then = std::move(then)] {
            std::shared_ptr<Timer> keep;
            {
                std::lock_guard lock(holder->mutex);
                holder->fired = true;
                keep = std::move(holder->timer);
            }
            then();
        });
        std::lock_guard lock(holder->mutex);
        if (!holder->fired) holder->timer = std::move(timer);
    };
}

bool KeyPair::isICloudKeychainAvailable(SecretStore& store) {
    const SecretItemQuery probe{"local.mirelane.icloud.probe", newUuidText(), true};
    if (store.add(probe, std::string_view("\x01", 1), SecretAccessibility::unspecified) != SecretStatus::success) {
        return false;
    }
    (void)store.remove(probe);
    return true;
}

void KeyPair::deleteFromKeychain(SecretStore& store) {
    (void)store.remove(keychainItem());
    std::error_code ec;
    fs::remove(localKeyFileURL(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        logLine("deleteFromKeychain()", "KeyPair: failed to delete local key file: " + ec.message());
    }
}

}  // namespace mirelane
