#include "ClientHello.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane::testing {

namespace {
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put24(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(out, v & 0xFFFF);
}
void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}
}  // namespace

std::vector<std::uint8_t> bytesOfHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::vector<CapturedHello> capturedHellos() {
    std::vector<CapturedHello> out;
    const std::filesystem::path folder = std::filesystem::path(MIRELANE_SOURCE_DIR) / "tests/Siftwall/fixtures";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".hex")) continue;
        std::ifstream in(entry.path());
        std::string hex;
        std::getline(in, hex);
        const auto dash = file.find('-');
        out.push_back({file, file.substr(dash + 1, file.size() - dash - 1 - 4), bytesOfHex(hex)});
    }
    std::ranges::sort(out, {}, &CapturedHello::file);
    return out;
}

std::vector<std::uint8_t> HelloBuilder::build() const {
    std::vector<std::uint8_t> extensions;
    auto extension = [&](std::uint16_t type, const std::vector<std::uint8_t>& data) {
        put16(extensions, type);
        put16(extensions, data.size());
        append(extensions, data);
    };
    for (const auto& [type, data] : before) extension(type, data);
    if (serverName) {
        std::vector<std::uint8_t> list;
        list.push_back(nameType);
        put16(list, serverName->size());
        list.insert(list.end(), serverName->begin(), serverName->end());
        std::vector<std::uint8_t> data;
        put16(data, list.size());
        append(data, list);
        extension(0, data);
    }
    for (const auto& [type, data] : after) extension(type, data);

    std::vector<std::uint8_t> body{0x03, 0x03};
    body.insert(body.end(), 32, 0x5A);  // random
    body.push_back(static_cast<std::uint8_t>(sessionId.size()));
    append(body, sessionId);
    put16(body, cipherSuites.size());
    append(body, cipherSuites);
    body.push_back(static_cast<std::uint8_t>(compression.size()));
    append(body, compression);
    put16(body, extensions.size());
    append(body, extensions);

    std::vector<std::uint8_t> handshake{0x01};
    put24(handshake, body.size());
    append(handshake, body);
    std::vector<std::uint8_t> record{0x16, 0x03, 0x01};
    put16(record, handshake.size());
    append(record, handshake);
    return record;
}

std::vector<std::vector<std::uint8_t>> probeQuicDatagrams(const std::vector<std::string>& args) {
    const std::string python = "/usr/bin/python3";
    std::vector<std::vector<std::uint8_t>> out;
    if (!std::filesystem::exists(python)) return out;
    ProcessRequest request;
    request.argv = {python, std::string(MIRELANE_SOURCE_DIR) + "/tests/tools/siftwall_probe.py", "quic-datagrams"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    const auto result = ProcessRunner::shared().run(request);
    if (!result || !result->succeeded()) return out;
    std::istringstream lines(result->standardOutput);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(bytesOfHex(line));
    return out;
}

}  // namespace mirelane::testing
