#pragma once

// Cross-checks against an independent implementation: python3-cryptography
// (OpenSSL's Ed25519, X25519, HKDF and AES-GCM behind Python), with the
// Ed25519-to-X25519 map written out in Python, as the parent's phone does it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane::testing {

inline constexpr const char* kPythonCrossCheck = R"PY(
import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidSignature

P = 2**255 - 19
b64d = base64.b64decode
b64e = lambda b: base64.b64encode(b).decode()

def ed_pub_to_x(pub):
    # The birational map from the Edwards y coordinate to the Montgomery u.
    y = int.from_bytes(pub, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow(1 - y, P - 2, P) % P
    return u.to_bytes(32, "little")

def ed_seed_to_x(seed):
    # The X25519 scalar is the first half of SHA-512 of the seed (clamped by X25519).
    return hashlib.sha512(seed).digest()[:32]

def shared_key(seed, peer_pub, salt):
    priv = X25519PrivateKey.from_private_bytes(ed_seed_to_x(seed))
    secret = priv.exchange(X25519PublicKey.from_public_bytes(ed_pub_to_x(peer_pub)))
    return HKDF(hashes.SHA256(), 32, salt.encode(), None).derive(secret)

def b64url_d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))

def run(req):
    op = req["op"]
    out = {}
    if op == "pub":
        k = Ed25519PrivateKey.from_private_bytes(b64d(req["seed"]))
        out["pub"] = b64e(k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    elif op == "open":
        key = shared_key(b64d(req["seed"]), b64d(req["peer"]), req["salt"])
        box = b64d(req["sealed"])
        out["plaintext"] = b64e(AESGCM(key).decrypt(box[:12], box[12:], None))
    elif op == "seal":
        key = shared_key(b64d(req["seed"]), b64d(req["peer"]), req["salt"])
        nonce = bytes(range(12))
        out["sealed"] = b64e(nonce + AESGCM(key).encrypt(nonce, b64d(req["plaintext"]), None))
    elif op == "jwt":
        h, c, s = req["token"].split(".")
        header = json.loads(b64url_d(h))
        claims = json.loads(b64url_d(c))
        try:
            Ed25519PublicKey.from_public_bytes(b64d(claims["iss"])).verify(b64url_d(s), (h + "." + c).encode())
            out["valid"] = True
        except InvalidSignature:
            out["valid"] = False
        out["header"] = header
        out["claims"] = claims
    elif op == "envelope":
        env = req["envelope"]
        message = b64d(env["payload"]) + struct.pack("<d", req["timestamp"])
        try:
            Ed25519PublicKey.from_public_bytes(b64d(env["senderPublicKey"])).verify(b64d(env["signature"]), message)
            out["valid"] = True
        except InvalidSignature:
            out["valid"] = False
    return out

req = json.load(sys.stdin)
json.dump([run(r) for r in req] if isinstance(req, list) else run(req), sys.stdout)
)PY";

// Why the cross-check cannot run here, or nothing when it can (asked once).
inline std::optional<std::string> pythonCrossCheckUnavailable() {
    static const std::optional<std::string> why = [] () -> std::optional<std::string> {
    ProcessRequest probe;
    probe.argv = {"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.asymmetric.x25519"};
    auto r = ProcessRunner::shared().run(probe);
    if (!r) return "cannot run /usr/bin/python3: " + r.error().message();
    if (!r->succeeded()) return "python3-cryptography is not installed (scripts/bootstrap installs it)";
    return std::nullopt;
    }();
    return why;
}

// Runs one operation of the script, or a list of them in one process, with
// the request on standard input (the test keys go there, never on the
// command line).
inline nlohmann::json runPythonCrossCheck(const nlohmann::json& request) {
    ProcessRequest req;
    req.argv = {"/usr/bin/python3", "-c", kPythonCrossCheck};
    req.stdinData = request.dump();
    req.timeout = std::chrono::seconds(20);
    auto r = ProcessRunner::shared().run(req);
    if (!r || !r->succeeded()) {
        ADD_FAILURE() << "python cross-check failed: " << (r ? r->standardError : r.error().message());
        return nlohmann::json::object();
    }
    auto parsed = nlohmann::json::parse(r->standardOutput, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "unreadable python output: " << r->standardOutput;
    return parsed;
}

}  // namespace mirelane::testing
