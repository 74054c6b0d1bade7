// Runs the queue client's parsers of outside bytes over a seed corpus and
// seeded mutations of it. Any crash, sanitizer report or position outside the
// input is a failure; the run is reproducible from its seed.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MirelaneSharedNativeSMP/SMPClient.h"
#include "MirelaneSharedNativeSMP/SMPTransport.h"
#include "MirelaneSharedNativeSMP/SMPWire.h"

namespace {

using mirelane::SMPClient;
using mirelane::SMPTransport;
using Bytes = std::vector<std::uint8_t>;
namespace SMPWire = mirelane::SMPWire;

[[noreturn]] void fail(const char* what, const Bytes& input) {
    std::fprintf(stderr, "fuzz failure: %s; input (%zu bytes):", what, input.size());
    for (auto b : input) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
    std::exit(1);
}

void checkPosition(std::int64_t before, std::int64_t after, bool ok, const Bytes& input) {
    const auto size = static_cast<std::int64_t>(input.size());
    if (after < 0 || after > size) fail("position outside the input", input);
    if (ok && after <= before && size > 0) fail("a successful read did not advance", input);
    if (after < before) fail("position moved backwards", input);
}

// Every reader from every position, then each parser on the whole input.
void fuzzOne(const Bytes& input) {
    const auto size = static_cast<std::int64_t>(input.size());
    for (std::int64_t start = 0; start <= size; ++start) {
        std::int64_t p = start;
        auto u8 = SMPWire::readUInt8(input, p);
        checkPosition(start, p, u8.has_value(), input);
        p = start;
        auto u16 = SMPWire::readUInt16(input, p);
        checkPosition(start, p, u16.has_value(), input);
        if (!u16 && p != start) fail("readUInt16 moved on failure", input);
        p = start;
        auto s = SMPWire::readShortString(input, p);
        checkPosition(start, p, s.has_value(), input);
        if (s && p != start + 1 + static_cast<std::int64_t>(s->size())) fail("short string length", input);
        p = start;
        auto l = SMPWire::readLargeString(input, p);
        checkPosition(start, p, l.has_value(), input);
        if (l && p != start + 2 + static_cast<std::int64_t>(l->size())) fail("large string length", input);
        p = start;
        auto c = SMPWire::readCorrId(input, p);
        checkPosition(start, p, c.has_value(), input);
        if (c && *c && (*c)->size() != 24) fail("correlation id length", input);
    }
    if (auto content = SMPWire::unpadBlock(input)) {
        if (content->size() + 2 > input.size()) fail("unpadded content longer than the block", input);
        auto again = SMPWire::padBlock(*content, static_cast<std::int64_t>(content->size()) + 2);
        if (!again || *SMPWire::unpadBlock(*again) != *content) fail("pad/unpad round trip", input);
    }
    if (auto hello = SMPTransport::ServerHello::parse(input)) {
        std::size_t used = 5 + hello->sessionIdentifier.size();
        if (hello->serverCert) used += 2 + hello->serverCert->size();
        if (hello->signedServerKey) used += 2 + hello->signedServerKey->size();
        if (used > input.size()) fail("hello fields longer than the input", input);
    }
    SMPTransport::decodeBase64URL(std::string(input.begin(), input.end()));

    // The command layer's readers of relay bytes.
    std::vector<SMPClient::Transmission> items;
    (void)SMPClient::parseBlockItems(input, items);
    if (!input.empty() && items.size() > input[0]) fail("more block items than counted", input);
    std::size_t itemBytes = 0;
    for (const auto& item : items) itemBytes += 5 + item.corrId.size() + item.entityId.size() + item.command.size();
    if (itemBytes > input.size()) fail("block items longer than the block", input);
    (void)SMPClient::checkOK(input);
    if (auto ids = SMPClient::parseIDS(input)) {
        if (ids->recipientId.size() + ids->senderId.size() + ids->serverDhPublicKey.size() > input.size()) {
            fail("queue ids longer than the record", input);
        }
    }
    if (auto frame = SMPClient::parseMSG(input)) {
        if (5 + frame->first.size() + frame->second.size() != input.size()) fail("MSG frame split wrongly", input);
    }
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
    Bytes out = seed;
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 6) {
            case 0:  // flip a bit
                if (!out.empty()) out[rng() % out.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a byte to an interesting value
                if (!out.empty()) {
                    static const std::uint8_t values[] = {0x00, 0x01, 0x18, 0x7F, 0x80, 0xFF, 0x23};
                    out[rng() % out.size()] = values[rng() % sizeof values];
                }
                break;
            case 2:  // cut
                out.resize(out.empty() ? 0 : rng() % out.size());
                break;
            case 3:  // insert a byte
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.empty() ? 0 : rng() % out.size()),
                           static_cast<std::uint8_t>(rng()));
                break;
            case 4:  // append random bytes
                for (int n = static_cast<int>(rng() % 8); n > 0; --n) out.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 5:  // remove a byte
                if (!out.empty()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(rng() % out.size()));
                break;
        }
    }
    return out;
}

std::vector<Bytes> seedCorpus() {
    std::vector<Bytes> seeds;
    Bytes hello{0x00, 0x01, 0x00, 0x08, 0x04, 1, 2, 3, 4, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x01, 0xCC};
    seeds.push_back(hello);
    seeds.push_back({0x00, 0x01, 0x00, 0x08, 0x00});
    Bytes corr{0x18};
    corr.resize(25, 0x42);
    seeds.push_back(corr);
    seeds.push_back({0x00, 0x05, 'h', 'e', 'l', 'l', 'o', '#', '#'});
    seeds.push_back({0x03, 'a', 'b', 'c', 0x00, 0x03, 'x', 'y', 'z'});
    seeds.push_back({});
    for (auto& s : std::vector<std::string>{"Zm9vYmFy", "-_-_", "Zg=="}) seeds.emplace_back(s.begin(), s.end());
    // Relay blocks and replies: two batched items, an IDS and an ERR record, a MSG frame.
    seeds.push_back({0x02, 0x00, 0x07, 0x00, 0x00, 0x02, 'q', '1', 'O', 'K', 0x00, 0x08, 0x00, 0x01, 0x07, 0x00,
                     'E', 'R', 'R', ' '});
    seeds.push_back({0x01, 0x07, 0x01, 'q', 'I', 'D', 'S', ' ', 0x01, 'r', 0x01, 's', 0x03, 'k', 'e', 'y'});
    seeds.push_back({0x01, 0x07, 0x00, 'E', 'R', 'R', ' ', 'A', 'U', 'T', 'H'});
    seeds.push_back({'M', 'S', 'G', ' ', 0x02, 'i', 'd', 'b', 'o', 'd', 'y'});
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    long iterations = 100000;
    unsigned long long seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--iterations") iterations = std::atol(argv[i + 1]);
        else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    std::mt19937_64 rng(seed);
    const auto seeds = seedCorpus();
    for (const auto& s : seeds) fuzzOne(s);
    for (long i = 0; i < iterations; ++i) fuzzOne(mutate(seeds[rng() % seeds.size()], rng));
    std::printf("%ld mutated inputs from %zu seeds (seed %llu): no failures\n", iterations, seeds.size(), seed);
    return 0;
}
