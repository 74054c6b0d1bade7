#!/usr/bin/python3
"""A loopback stand-in for the server's summary cache (http.server).

Listens on 127.0.0.1 (a free port, printed as "PORT <n>") and answers every
request with --status. Each request becomes one JSON line in --record: method,
path, headers (lower-cased names), body, and for a summary-cache POST what
the server and the phones can check of it:

  signature_ok  python3-nacl's verdict on X-Mirelane-Signature: the device
                key of the body over "summary-cache:" + sha256 hex of the
                body + ":" + X-Mirelane-Timestamp
  opened        for each blob's parent_key, for each name of --keys (a JSON
                file {"name": "<base64 Ed25519 seed>"}), the plaintext that
                key opens (python3-cryptography), or null
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nacl.signing  # noqa: E402
from server_standin import open_sealed, verify  # noqa: E402

ARGS = None
KEYS = {}


def opened_by(device_key, sealed):
    result = {}
    for name, signing_key in KEYS.items():
        try:
            result[name] = open_sealed(signing_key, device_key, sealed).decode("utf-8")
        except Exception:  # noqa: BLE001 (any failure: this key does not open it)
            result[name] = None
    return result


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        if self.command == "POST" and self.path == "/api/v1/device/summary-cache":
            try:
                doc = json.loads(body)
                device = doc["device_key"]
                text = "summary-cache:%s:%s" % (hashlib.sha256(body).hexdigest(),
                                                self.headers.get("X-Mirelane-Timestamp", ""))
                entry["signature_ok"] = verify(device, text, self.headers.get("X-Mirelane-Signature", ""))
                entry["opened"] = {s["parent_key"]: opened_by(device, s["encrypted_data"])
                                   for s in doc.get("summaries", [])}
            except (ValueError, KeyError, TypeError) as e:
                entry["error"] = repr(e)
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        self.send_response(ARGS.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = do_POST = do_PUT = handle_any


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--keys")
    ARGS = parser.parse_args()
    if ARGS.keys:
        with open(ARGS.keys, encoding="utf-8") as f:
            for name, seed in json.load(f).items():
                KEYS[name] = nacl.signing.SigningKey(base64.b64decode(seed))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
