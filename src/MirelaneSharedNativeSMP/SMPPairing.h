#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/smp/NativeReceiveConfig.h"
#include "MirelaneApple/smp/NativeSendConfig.h"
#include "MirelaneSharedNativeSMP/SMPCrypto.h"
#include "MirelaneSharedNativeSMP/SMPErrors.h"
#include "MirelaneSharedNativeSMP/SMPTransport.h"

namespace mirelane {

// Where queue pairing's three new keys come from: fresh random keys, unless a
// test watches them being made.
struct SMPKeySource {
    std::function<KeyPair()> signingKey = [] { return KeyPair::generate(); };
    std::function<SMPCrypto::X25519KeyPair()> agreementKey = [] { return SMPCrypto::generateX25519KeyPair(); };
};

// Mints one relay queue: connect, create it with fresh keys, secure it for a
// fresh sender key, close, and return both ends' configurations.
struct SMPPairing {
    struct MintedQueue {
        NativeReceiveConfig receive;
        NativeSendConfig send;
    };

    using KeySource = SMPKeySource;

    // timeLimit bounds connecting, and then the whole exchange after it; when
    // the exchange runs out the transport is closed and the call fails with
    // handshakeTimeout. The transport is closed on every way out.
    static SmpResult<MintedQueue> mintQueue(const std::string& host, std::uint16_t port,
                                            const std::string& fingerprint, bool subscribe,
                                            std::chrono::milliseconds timeLimit = SMPTransport::defaultHandshakeTimeLimit,
                                            const KeySource& keys = {});

    // base64url without the '=' fill: 43 characters for a 32-byte key.
    static std::string encodeKey(SMPTransport::ByteView bytes);
};

// The records as JSON with the private keys replaced by "<redacted>".
std::string redactedJSON(const NativeReceiveConfig& config);
std::string redactedJSON(const NativeSendConfig& config);
std::string redactedJSON(const SMPPairing::MintedQueue& queue);

// Test and log printing never shows a private key.
void PrintTo(const NativeReceiveConfig& config, std::ostream* os);
void PrintTo(const NativeSendConfig& config, std::ostream* os);
void PrintTo(const SMPPairing::MintedQueue& queue, std::ostream* os);

}  // namespace mirelane
