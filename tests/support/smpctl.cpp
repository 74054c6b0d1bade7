// smpctl: drives the queue-relay client by hand against a relay.
//   smpctl connect --host H --port P --fingerprint F [--timeout s] [-v]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "MirelaneSharedNativeSMP/SMPTransport.h"

namespace {

using namespace mirelane;

int usage() {
    std::fprintf(stderr,
                 "usage: smpctl connect --host H --port P --fingerprint F [--timeout s] [-v]\n");
    return 2;
}

struct Options {
    std::map<std::string, std::string> values;
    bool verbose = false;
};

std::optional<Options> parse(int argc, char** argv, int from) {
    Options options;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-v") {
            options.verbose = true;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    auto options = parse(argc, argv, 2);
    if (!options) return usage();
    if (command == "connect") return connectCommand(*options);
    return usage();
}
