// The transport against an independent TLS peer: Python's ssl module (Debian's
// /usr/bin/python3) plays the relay and reports what it received.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelaneSharedNativeSMP/SMPTransport.h"
#include "support/SmpTestPki.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace mirelane::testing;
using namespace std::chrono_literals;

constexpr const char* kPythonRelay = R"PY(
import json, os, socket, ssl, sys
chain, key, portfile = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(chain, key)
ctx.set_alpn_protocols(["smp/1"])
seen = {}
def on_sni(sock, name, context):
    seen["sni"] = name
ctx.sni_callback = on_sni
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
server.settimeout(10)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
conn, _ = server.accept()
conn.settimeout(10)
tls = ctx.wrap_socket(conn, server_side=True)
seen["alpn"] = tls.selected_alpn_protocol()
hello = bytes([0, 1, 0, 8, 32]) + os.urandom(32)
block = len(hello).to_bytes(2, "big") + hello
tls.sendall(block + b"#" * (16384 - len(block)))
data = b""
while len(data) < 16384:
    chunk = tls.recv(16384 - len(data))
    if not chunk:
        break
    data += chunk
seen["block"] = data.hex()
print(json.dumps(seen))
)PY";

TEST(SMPTransportPythonPeer, SeesAlpnSniAndTheClientHello) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const auto& pki = SmpTestPki::shared();
    TempDir dir;
    const auto write = [&](const char* name, const std::string& content) {
        std::ofstream(dir.path() / name) << content;
        return (dir.path() / name).string();
    };
    const std::string script = write("relay.py", kPythonRelay);
    const std::string chain = write("chain.pem", pki.ecdsaP256.chainPem());
    const std::string key = write("key.pem", pki.ecdsaP256.keyPem());
    const std::string portFile = (dir.path() / "port").string();

    auto python = std::async(std::launch::async, [&] {
        ProcessRequest request;
        request.argv = {"/usr/bin/python3", script, chain, key, portFile};
        request.timeout = 20s;
        return ProcessRunner::shared().run(request);
    });
    std::string port;
    for (int i = 0; i < 1000 && port.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        port = fileContents(portFile);
    }
    ASSERT_FALSE(port.empty()) << "the Python relay did not start";

    SMPTransport transport(
        SMPTransport::Config{"localhost", static_cast<std::uint16_t>(std::stoi(port)), pki.caFingerprint, 16384}, 10s);
    auto connected = transport.connect();
    auto result = python.get();
    transport.close();
    ASSERT_TRUE(connected) << describe(connected.error());
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->succeeded()) << result->standardError;

    const auto seen = nlohmann::json::parse(result->standardOutput, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << result->standardOutput;
    EXPECT_EQ(seen.value("alpn", ""), "smp/1");
    EXPECT_EQ(seen.value("sni", ""), "localhost");
    std::string expected = "0023000820";
    for (auto b : pki.ecdsaP256.digest(1)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        expected += hex;
    }
    expected += std::string(16347 * 2, '2');
    for (std::size_t i = 37 * 2 + 1; i < expected.size(); i += 2) expected[i] = '3';  // '#' is 0x23
    EXPECT_EQ(seen.value("block", ""), expected);
}

}  // namespace
}  // namespace mirelane
