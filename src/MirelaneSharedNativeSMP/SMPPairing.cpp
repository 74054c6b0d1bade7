#include "MirelaneSharedNativeSMP/SMPPairing.h"

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneSharedNativeSMP/SMPClient.h"

namespace mirelane {

namespace {

constexpr std::int64_t relayBlockSize = 16384;
constexpr const char* redacted = "<redacted>";

// Closes the transport when the exchange outlives its deadline, which ends
// whatever read or write it waits in.
class ExchangeDeadline {
public:
    ExchangeDeadline(SMPTransport& transport, std::chrono::steady_clock::time_point deadline)
        : thread_([this, &transport, deadline] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_until(lock, deadline, [this] { return finished_; })) return;
              fired_ = true;
              lock.unlock();
              transport.close();
          }) {}
    ~ExchangeDeadline() { finish(); }

    // Stops the watch; true when it had already closed the transport.
    bool finish() {
        {
            std::lock_guard guard(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard guard(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;
};

std::string encodeRecord(const auto& record) {
    auto json = wireJSONEncoder().encode(record);
    return json ? *json : std::string("{}");
}

}  // namespace

std::string SMPPairing::encodeKey(SMPTransport::ByteView bytes) {
    return base64::encodeUrl(bytes);
}

SmpResult<SMPPairing::MintedQueue> SMPPairing::mintQueue(const std::string& host, std::uint16_t port,
                                                         const std::string& fingerprint, bool subscribe,
                                                         std::chrono::milliseconds timeLimit, const KeySource& keys) {
    SMPTransport transport(SMPTransport::Config{host, port, fingerprint, relayBlockSize}, timeLimit);
    if (auto connected = transport.connect(); !connected) {
        transport.close();
        return std::unexpected(connected.error());
    }

    ExchangeDeadline deadline(transport, std::chrono::steady_clock::now() + timeLimit);
    SMPClient client(transport);
    const KeyPair recipientKey = keys.signingKey();
    const SMPCrypto::X25519KeyPair recipientDhKey = keys.agreementKey();
    const KeyPair senderKey = keys.signingKey();

    auto ids = client.createQueue(recipientKey.publicKey(), recipientDhKey.publicKey, recipientKey, std::nullopt,
                                  subscribe);
    SmpResult<void> secured;
    if (ids) secured = client.secureQueue(ids->recipientId, senderKey.publicKey(), recipientKey);
    const bool timedOut = deadline.finish();
    transport.close();
    if (!ids || !secured) {
        if (timedOut) return std::unexpected(TransportError::handshakeTimeout());
        return std::unexpected(!ids ? ids.error() : secured.error());
    }

    MintedQueue minted;
    minted.receive = NativeReceiveConfig{host,
                                         port,
                                         fingerprint,
                                         encodeKey(ids->recipientId),
                                         encodeKey(recipientKey.seed()),
                                         encodeKey(recipientDhKey.privateKey.bytes()),
                                         encodeKey(ids->serverDhPublicKey)};
    minted.send = NativeSendConfig{host, port, fingerprint, encodeKey(ids->senderId), encodeKey(senderKey.seed())};
    return minted;
}

std::string redactedJSON(const NativeReceiveConfig& config) {
    NativeReceiveConfig copy = config;
    copy.rcvAuthPriv = redacted;
    copy.rcvDhPriv = redacted;
    return encodeRecord(copy);
}

std::string redactedJSON(const NativeSendConfig& config) {
    NativeSendConfig copy = config;
    copy.sndAuthPriv = redacted;
    return encodeRecord(copy);
}

std::string redactedJSON(const SMPPairing::MintedQueue& queue) {
    return "{\"receive\":" + redactedJSON(queue.receive) + ",\"send\":" + redactedJSON(queue.send) + "}";
}

void PrintTo(const NativeReceiveConfig& config, std::ostream* os) { *os << redactedJSON(config); }
void PrintTo(const NativeSendConfig& config, std::ostream* os) { *os << redactedJSON(config); }
void PrintTo(const SMPPairing::MintedQueue& queue, std::ostream* os) { *os << redactedJSON(queue); }

}  // namespace mirelane
