#include "Siftwall/QuicInitial.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <vector>

namespace mirelane {

namespace {

// What sets each version's Initial protection apart: the salt of its
// Initial secrets and the prefix of its key labels (RFC 9001, section 5.2;
// RFC 9369, section 3.3).
struct VersionKeys {
    std::array<std::uint8_t, 20> salt;
    std::string_view labelPrefix;
};
constexpr VersionKeys kKeysV1{{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
                              "quic "};
constexpr VersionKeys kKeysV2{{0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
                              "quicv2 "};

const VersionKeys* keysOfVersion(std::uint32_t version) {
    if (version == kQuicVersion1) return &kKeysV1;
    if (version == kQuicVersion2) return &kKeysV2;
    return nullptr;
}

constexpr std::size_t kMaxConnectionId = 20;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kSampleBytes = 16;

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// HKDF-SHA256 in one of its two halves.
bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> saltOrInfo,
          std::span<std::uint8_t> out) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                    key.size());
    params[n++] = OSSL_PARAM_construct_octet_string(
        mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
        const_cast<std::uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
    params[n] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
bool expandLabel(std::span<const std::uint8_t> secret, std::string_view label, std::span<std::uint8_t> out) {
    const std::string full = "tls13 " + std::string(label);
    std::vector<std::uint8_t> info{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size()),
                                   static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, out);
}

// The header-protection mask: AES-128 of the sample.
std::optional<std::array<std::uint8_t, 16>> protectionMask(const std::array<std::uint8_t, 16>& key,
                                                          std::span<const std::uint8_t> sample) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    std::array<std::uint8_t, 16> mask{};
    int length = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), mask.data(), &length, sample.data(), static_cast<int>(kSampleBytes)) != 1 ||
        length != 16)
        return std::nullopt;
    return mask;
}

std::optional<std::vector<std::uint8_t>> openPayload(const QuicInitialKeys& keys, std::uint64_t packetNumber,
                                                     std::span<const std::uint8_t> header,
                                                     std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kTagBytes) return std::nullopt;
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
    const auto cipherText = sealed.first(sealed.size() - kTagBytes);
    const auto tag = sealed.last(kTagBytes);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> plain(cipherText.size() + 16);
    int length = 0, total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, header.data(), static_cast<int>(header.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, cipherText.data(), static_cast<int>(cipherText.size())) !=
            1)
        return std::nullopt;
    total = length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &length) != 1)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(total + length));
    return plain;
}

// A reader of QUIC's variable-length integers and fixed fields, every read
// checked against the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t at() const { return at_; }
    bool done() const { return at_ >= bytes_.size(); }
    std::optional<std::uint64_t> varint() {
        if (at_ >= bytes_.size()) return std::nullopt;
        const std::size_t length = std::size_t{1} << (bytes_[at_] >> 6);
        if (bytes_.size() - at_ < length) return std::nullopt;
        std::uint64_t value = bytes_[at_] & 0x3F;
        for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes_[at_ + i];
        at_ += length;
        return value;
    }
    std::optional<std::uint8_t> byte() {
        if (at_ >= bytes_.size()) return std::nullopt;
        return bytes_[at_++];
    }
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
        if (count > bytes_.size() - at_) return std::nullopt;
        const auto out = bytes_.subspan(at_, static_cast<std::size_t>(count));
        at_ += static_cast<std::size_t>(count);
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

enum class Frames { read, forbidden, conflicting };

// Adds one CRYPTO frame's data as a server keeps it: bytes already received
// stay as they first came, only the new ones are added. Data that differs
// from what came before at the same place: false.
bool addCrypto(QuicHello& hello, std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::uint64_t at = offset;
    const std::uint64_t end = offset + data.size();
    auto it = hello.pieces.upper_bound(offset);
    if (it != hello.pieces.begin()) --it;
    std::vector<std::pair<std::uint64_t, std::string>> added;
    while (at < end) {
        // The first piece that ends past `at`, if it starts at or before `end`.
        while (it != hello.pieces.end() && it->first + it->second.size() <= at) ++it;
        const std::uint64_t next = it == hello.pieces.end() ? end : std::min(end, it->first);
        if (next > at) {
            const auto part = data.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(next - at));
            added.emplace_back(at, std::string(part.begin(), part.end()));
            at = next;
            continue;
        }
        // Overlapping what came before: it must be the same bytes.
        const std::uint64_t stop = std::min(end, it->first + it->second.size());
        const auto mine = data.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(stop - at));
        const auto theirs = std::string_view(it->second).substr(static_cast<std::size_t>(at - it->first), mine.size());
        if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
            return false;
        at = stop;
    }
    for (auto& [where, bytes] : added) hello.pieces.emplace(where, std::move(bytes));
    return true;
}

// The frames of one opened Initial packet; CRYPTO data goes into `hello`.
Frames readFrames(std::span<const std::uint8_t> payload, QuicHello& hello) {
    Reader r(payload);
    while (!r.done()) {
        const auto type = r.varint();
        if (!type) return Frames::forbidden;
        switch (*type) {
            case 0x00:  // PADDING
            case 0x01:  // PING
                break;
            case 0x02:
            case 0x03: {  // ACK
                const auto largest = r.varint(), delay = r.varint(), ranges = r.varint(), first = r.varint();
                if (!largest || !delay || !ranges || !first || *ranges > payload.size()) return Frames::forbidden;
                for (std::uint64_t i = 0; i < *ranges; ++i)
                    if (!r.varint() || !r.varint()) return Frames::forbidden;
                if (*type == 0x03)
                    for (int i = 0; i < 3; ++i)
                        if (!r.varint()) return Frames::forbidden;
                break;
            }
            case 0x06: {  // CRYPTO
                const auto offset = r.varint(), length = r.varint();
                if (!offset || !length) return Frames::forbidden;
                const auto data = r.take(*length);
                if (!data || *offset > kMaxNamingBytes || *length > kMaxNamingBytes - *offset) return Frames::forbidden;
                if (!addCrypto(hello, *offset, *data)) return Frames::conflicting;
                break;
            }
            default:  // CONNECTION_CLOSE, and frames an Initial may not carry
                return Frames::forbidden;
        }
    }
    return Frames::read;
}

std::vector<std::uint8_t> contiguous(const QuicHello& hello) {
    std::vector<std::uint8_t> out;
    for (const auto& [offset, data] : hello.pieces) {
        if (offset > out.size()) break;
        if (offset + data.size() <= out.size()) continue;
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(out.size() - offset), data.end());
    }
    return out;
}

}  // namespace

std::optional<QuicInitialKeys> quicClientInitialKeys(std::span<const std::uint8_t> destinationConnectionId,
                                                     std::uint32_t version) {
    const VersionKeys* of = keysOfVersion(version);
    if (!of || destinationConnectionId.size() > kMaxConnectionId) return std::nullopt;
    std::array<std::uint8_t, 32> initial{}, client{};
    QuicInitialKeys keys;
    const std::string prefix(of->labelPrefix);
    if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, destinationConnectionId, of->salt, initial) ||
        !expandLabel(initial, "client in", client) || !expandLabel(client, prefix + "key", keys.key) ||
        !expandLabel(client, prefix + "iv", keys.iv) || !expandLabel(client, prefix + "hp", keys.headerProtection))
        return std::nullopt;
    return keys;
}

bool quicLongHeaderOfUnreadVersion(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 5 || !(datagram[0] & 0x80)) return false;
    const std::uint32_t version = (std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                  (std::uint32_t{datagram[3]} << 8) | datagram[4];
    return !keysOfVersion(version);
}

namespace {

enum class PacketType { initial, zeroRtt, handshake, retry };

// A long-header packet's fields, as far as any version shares them.
struct LongHeader {
    std::uint32_t version = 0;
    PacketType type = PacketType::initial;
    std::span<const std::uint8_t> destinationId;
    std::size_t numberAt = 0;  // where the (protected) packet number starts
    std::size_t end = 0;       // the packet's length
};

// The long-header packet of a version read here (1 or 2) at the start of
// `bytes`; none when it is of another version, a Retry (nothing follows it),
// or its lengths do not hold.
std::optional<LongHeader> longHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !(bytes[0] & 0x80)) return std::nullopt;
    Reader r(bytes);
    LongHeader h;
    const auto first = r.byte();
    const auto version = r.take(4);
    if (!first || !version) return std::nullopt;
    h.version = (std::uint32_t{(*version)[0]} << 24) | (std::uint32_t{(*version)[1]} << 16) |
                (std::uint32_t{(*version)[2]} << 8) | (*version)[3];
    if (!keysOfVersion(h.version)) return std::nullopt;  // another version's keys are not these
    // Each version numbers its packet types its own way: version 2 turned
    // version 1's around (RFC 9369, section 3.2).
    constexpr PacketType kTypesV1[] = {PacketType::initial, PacketType::zeroRtt, PacketType::handshake,
                                       PacketType::retry};
    constexpr PacketType kTypesV2[] = {PacketType::retry, PacketType::initial, PacketType::zeroRtt,
                                       PacketType::handshake};
    h.type = (h.version == kQuicVersion2 ? kTypesV2 : kTypesV1)[(*first >> 4) & 0x03];
    const auto dcidLength = r.byte();
    if (!dcidLength || *dcidLength > kMaxConnectionId) return std::nullopt;
    const auto dcid = r.take(*dcidLength);
    const auto scidLength = r.byte();
    if (!dcid || !scidLength || *scidLength > kMaxConnectionId || !r.take(*scidLength)) return std::nullopt;
    h.destinationId = *dcid;
    if (h.type == PacketType::retry) return std::nullopt;  // a Retry has no length
    if (h.type == PacketType::initial) {
        const auto tokenLength = r.varint();
        if (!tokenLength || !r.take(*tokenLength)) return std::nullopt;
    }
    const auto length = r.varint();
    if (!length || *length > bytes.size() - r.at()) return std::nullopt;
    h.numberAt = r.at();
    h.end = h.numberAt + static_cast<std::size_t>(*length);
    return h;
}

// The payload of a client Initial packet, opened with its version's keys of
// its own destination connection ID; none when it does not open.
std::optional<std::vector<std::uint8_t>> openInitial(std::span<const std::uint8_t> packet, const LongHeader& h) {
    const std::size_t numberAt = h.numberAt;
    if (numberAt + 4 + kSampleBytes > packet.size()) return std::nullopt;
    const auto keys = quicClientInitialKeys(h.destinationId, h.version);
    if (!keys) return std::nullopt;
    const auto mask = protectionMask(keys->headerProtection, packet.subspan(numberAt + 4, kSampleBytes));
    if (!mask) return std::nullopt;
    std::vector<std::uint8_t> header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(numberAt + 4));
    header[0] ^= (*mask)[0] & 0x0F;
    const std::size_t numberLength = (header[0] & 0x03) + 1;
    std::uint64_t packetNumber = 0;
    for (std::size_t i = 0; i < numberLength; ++i) {
        header[numberAt + i] ^= (*mask)[1 + i];
        packetNumber = (packetNumber << 8) | header[numberAt + i];
    }
    header.resize(numberAt + numberLength);
    return openPayload(*keys, packetNumber, header, packet.subspan(numberAt + numberLength));
}

}  // namespace

bool quicInitialOpensConnection(std::span<const std::uint8_t> datagram) {
    const auto h = longHeader(datagram);
    return h && h->type == PacketType::initial && openInitial(datagram.first(h->end), *h).has_value();
}

NameRead readQuicInitial(std::span<const std::uint8_t> datagram, QuicHello& hello) {
    bool opened = false;
    std::size_t at = 0;
    std::optional<std::string> firstId;
    // The datagram's packets, coalesced one after the other; a short-header
    // packet runs to the datagram's end.
    while (at < datagram.size()) {
        const auto h = longHeader(datagram.subspan(at));
        if (!h) break;
        const auto packet = datagram.subspan(at, h->end);
        at += h->end;
        // A server reads the packets of a datagram under its first one's
        // version and connection ID only, and a connection's under the
        // version and ID it began with: others are another connection's, or
        // nobody's.
        std::string id{static_cast<char>(h->version >> 24), static_cast<char>(h->version >> 16),
                       static_cast<char>(h->version >> 8), static_cast<char>(h->version)};
        id.append(h->destinationId.begin(), h->destinationId.end());
        if (!firstId) firstId = id;
        if (id != *firstId || (hello.connectionId && id != *hello.connectionId)) continue;
        if (h->type != PacketType::initial) continue;  // 0-RTT or Handshake: not the hello's
        const auto payload = openInitial(packet, *h);
        if (!payload) continue;
        opened = true;
        hello.connectionId = id;
        switch (readFrames(*payload, hello)) {
            case Frames::read: break;
            case Frames::forbidden:
            case Frames::conflicting: return NameRead{NameRead::Status::unreadable, {}, 0};
        }
    }
    if (!opened && hello.pieces.empty()) return NameRead{NameRead::Status::unreadable, {}, 0};

    const auto handshake = contiguous(hello);
    if (handshake.size() < 4) return NameRead{NameRead::Status::incomplete, {}, 1};
    if (handshake[0] != 1) return NameRead{NameRead::Status::unreadable, {}, 0};  // no ClientHello
    const std::size_t declared = (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
    if (4 + declared > kMaxNamingBytes) return NameRead{NameRead::Status::refused, {}, 0};
    if (handshake.size() < 4 + declared) return NameRead{NameRead::Status::incomplete, {}, 1};
    const auto name = serverNameOfHandshake(std::span(handshake).first(4 + declared));
    if (!name || name->empty()) return NameRead{NameRead::Status::unnamed, {}, 0};
    return NameRead{NameRead::Status::named, {*name}, 0};
}

}  // namespace mirelane
