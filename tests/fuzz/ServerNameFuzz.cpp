// Feeds extractServerName and the stream readers (TLS records, HTTP heads,
// QUIC Initials) the captured ClientHellos, every truncation of
// them, and a fixed number of seeded mutations (byte flips, length-field
// rewrites, cuts and splices). Fails when a name is not a run of the input's
// own bytes; the sanitizer builds catch any read out of bounds.
//   ServerNameFuzz <fixtures folder> [--iterations N] [--seed S]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Siftwall/QuicInitial.h"
#include "Siftwall/ServerName.h"

namespace {

std::vector<std::uint8_t> bytesOfHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool partOf(const std::vector<std::uint8_t>& input, const std::string& name) {
    const std::string text(input.begin(), input.end());
    if (text.find(name) != std::string::npos) return true;
    std::fprintf(stderr, "ServerNameFuzz: name \"%s\" is not part of the input\n", name.c_str());
    return false;
}

bool check(const std::vector<std::uint8_t>& input) {
    const auto name = mirelane::extractServerName(input);
    if (name && !name->empty() && !partOf(input, *name)) return false;
    // The readers of a stream's first bytes: a TLS handshake in records,
    // an HTTP head, QUIC Initials (which mostly fail to open: the parse
    // before that is what is fuzzed).
    const auto tls = mirelane::readTlsServerName(input);
    const auto http = mirelane::readHttpHost(input);
    for (const auto* read : {&tls, &http}) {
        if (read->status == mirelane::NameRead::Status::named && read->names.empty()) {
            std::fprintf(stderr, "ServerNameFuzz: named without a name\n");
            return false;
        }
    }
    // An HTTP/1 head's names are its own bytes; HTTP/2's come through HPACK
    // (Huffman-coded, or from its tables).
    const std::string_view preface = "PRI * HTTP/2.0";
    const bool http2 = std::string_view(reinterpret_cast<const char*>(input.data()), input.size()).find(preface) !=
                       std::string_view::npos;
    if (!http2)
        for (const auto& n : http.names)
            if (!partOf(input, n)) return false;
    mirelane::QuicHello hello;
    (void)mirelane::readQuicInitial(input, hello);
    // The same bytes behind a QUIC long header of each version read (their
    // Initial types differ), so that the packet walk, the token and length
    // fields and the protection's removal run.
    for (const std::uint8_t first : {std::uint8_t{0xC3}, std::uint8_t{0xD3}}) {
        const bool v2 = first == 0xD3;
        std::vector<std::uint8_t> initial{first, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
        if (v2) {
            initial[1] = 0x6b, initial[2] = 0x33, initial[3] = 0x43, initial[4] = 0xcf;
        }
        initial.insert(initial.end(), input.begin(), input.end());
        (void)mirelane::readQuicInitial(initial, hello);
        (void)mirelane::quicInitialOpensConnection(initial);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ServerNameFuzz <fixtures folder> [--iterations N] [--seed S]\n");
        return 2;
    }
    std::uint64_t iterations = 100000, seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--iterations") iterations = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    std::vector<std::vector<std::uint8_t>> corpus;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".hex") continue;
        std::ifstream in(entry.path());
        std::string hex;
        std::getline(in, hex);
        corpus.push_back(bytesOfHex(hex));
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "ServerNameFuzz: no seeds in %s\n", argv[1]);
        return 2;
    }
    std::size_t runs = 0;
    for (const auto& seedInput : corpus) {
        for (std::size_t n = 0; n <= seedInput.size(); ++n, ++runs)
            if (!check({seedInput.begin(), seedInput.begin() + static_cast<long>(n)})) return 1;
    }
    std::mt19937_64 random(seed);
    for (std::uint64_t i = 0; i < iterations; ++i, ++runs) {
        auto input = corpus[random() % corpus.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 5) {
                case 0: input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: input[at] = static_cast<std::uint8_t>(random()); break;
                case 2:  // a length field set to something extreme
                    input[at] = (random() % 2) ? 0xFF : 0x00;
                    if (at + 1 < input.size()) input[at + 1] = static_cast<std::uint8_t>(random());
                    break;
                case 3: input.resize(at); break;
                case 4: {
                    const auto& other = corpus[random() % corpus.size()];
                    const std::size_t from = random() % other.size();
                    input.insert(input.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from), other.end());
                    break;
                }
            }
        }
        if (!check(input)) return 1;
    }
    std::printf("ServerNameFuzz: %zu inputs, no fault\n", runs);
    return 0;
}
