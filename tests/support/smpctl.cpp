// smpctl: drives the queue-relay client by hand against a relay.
//   smpctl connect --host H --port P --fingerprint F [--timeout s] [-v]
//   smpctl mint --host H --port P --fingerprint F [--subscribe] [--timeout s]
//   smpctl spki ed25519|x25519 <hex of the 32-byte raw key>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneSharedNativeSMP/SMPCrypto.h"
#include "MirelaneSharedNativeSMP/SMPPairing.h"
#include "MirelaneSharedNativeSMP/SMPTransport.h"

namespace {

using namespace mirelane;

int usage() {
    std::fprintf(stderr,
                 "usage: smpctl connect --host H --port P --fingerprint F [--timeout s] [-v]\n"
                 "       smpctl mint --host H --port P --fingerprint F [--subscribe] [--timeout s]\n"
                 "       smpctl spki ed25519|x25519 <hex>\n");
    return 2;
}

struct Options {
    std::map<std::string, std::string> values;
    bool verbose = false;
    bool subscribe = false;
};

std::optional<Options> parse(int argc, char** argv, int from) {
    Options options;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-v") {
            options.verbose = true;
        } else if (arg == "--subscribe") {
            options.subscribe = true;
        } else if (arg.starts_with("--") && i + 1 < argc) {
            options.values[arg.substr(2)] = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::optional<SMPTransport::Config> configFrom(const Options& options) {
    auto host = options.values.find("host");
    auto port = options.values.find("port");
    auto fingerprint = options.values.find("fingerprint");
    if (host == options.values.end() || port == options.values.end() || fingerprint == options.values.end()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long number = std::strtol(port->second.c_str(), &end, 10);
    if (*end != '\0' || number < 1 || number > 65535) return std::nullopt;
    return SMPTransport::Config{host->second, static_cast<std::uint16_t>(number), fingerprint->second, 16384};
}

std::chrono::milliseconds timeoutFrom(const Options& options) {
    auto timeout = options.values.find("timeout");
    if (timeout == options.values.end()) return SMPTransport::defaultHandshakeTimeLimit;
    const double seconds = std::strtod(timeout->second.c_str(), nullptr);
    if (!(seconds > 0)) return SMPTransport::defaultHandshakeTimeLimit;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

int connectCommand(const Options& options) {
    auto config = configFrom(options);
    if (!config) return usage();
    if (options.verbose) smpLogHandler.set([](const std::string& line) { std::printf("%s\n", line.c_str()); });
    SMPTransport transport(*config, timeoutFrom(options));
    auto connected = transport.connect();
    transport.close();
    smpLogHandler.reset();
    if (!connected) {
        std::fprintf(stderr, "error: %s\n", describe(connected.error()).c_str());
        return 1;
    }
    std::printf("version %u\n", static_cast<unsigned>(transport.negotiatedVersion()));
    return 0;
}

// Prints both records as JSON; the private keys never leave the process.
int mintCommand(const Options& options) {
    auto config = configFrom(options);
    if (!config) return usage();
    auto minted = SMPPairing::mintQueue(config->host, config->port, config->pinnedCAFingerprint, options.subscribe,
                                        timeoutFrom(options));
    if (!minted) {
        std::fprintf(stderr, "error: %s\n", describe(minted.error()).c_str());
        return 1;
    }
    std::printf("%s\n", redactedJSON(*minted).c_str());
    return 0;
}

std::optional<std::vector<std::uint8_t>> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (char c : hex.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

int spkiCommand(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string kind = argv[2];
    auto raw = fromHex(argv[3]);
    if (!raw || (kind != "ed25519" && kind != "x25519")) return usage();
    auto encoded = kind == "ed25519" ? SMPCrypto::encodeEd25519PublicKey(*raw) : SMPCrypto::encodeX25519PublicKey(*raw);
    if (!encoded) {
        std::fprintf(stderr, "error: %s\n", encoded.error().description().c_str());
        return 1;
    }
    std::printf("%s\n", crypto::hex(*encoded).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "spki") return spkiCommand(argc, argv);
    auto options = parse(argc, argv, 2);
    if (!options) return usage();
    if (command == "connect") return connectCommand(*options);
    if (command == "mint") return mintCommand(*options);
    return usage();
}
