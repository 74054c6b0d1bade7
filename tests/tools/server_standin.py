"""A loopback stand-in for the product's server, for end-to-end tests.

One port on 127.0.0.1 answers both what the daemon sends to its API base:
the WebSocket upgrade at /ws/<percent-encoded device key> (checked with
PyNaCl: "ws:connect:<key>:<timestamp>" signed by that key) and the plain
HTTP calls (policy pulls, the summary cache, the operation-log upload, relay
sends). The WebSocket side uses the sans-I/O connection of python3-websockets
so that both share one listener; the HTTP side is parsed here with
http.client's header parser.

Everything received is recorded as an event; a test waits for events with
wait_for() and pushes frames with send(). Policy pulls are verified
("family:policy-read:<kid>:<timestamp>" signed by the key of the query) and
answered from a per-kid plan (default: not modified); an answer may be held
until the test releases it.

The crypto helpers open what the daemon seals for a parent: X25519 from the
two Ed25519 keys, HKDF-SHA256 with the salt "mirelane-e2e-v1", AES-256-GCM
with the 12-byte nonce in front (python3-cryptography).
"""
import asyncio
import base64
import email.parser
import hashlib
import json
import threading
import time
import urllib.parse

import nacl.bindings
import nacl.exceptions
import nacl.signing
import websockets.frames
import websockets.server
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

E2E_SALT = b"mirelane-e2e-v1"


# ---- Crypto helpers ----

def b64(data):
    return base64.b64encode(data).decode()


def verify(public_key_b64, text, signature_b64):
    """True when signature_b64 is public_key_b64's Ed25519 signature of text."""
    try:
        key = nacl.signing.VerifyKey(base64.b64decode(public_key_b64, validate=True))
        key.verify(text.encode(), base64.b64decode(signature_b64, validate=True))
        return True
    except (nacl.exceptions.BadSignatureError, ValueError, TypeError):
        return False


def e2e_key(own_signing_key, peer_public_key_b64):
    """The AES key a holder of own_signing_key shares with the peer."""
    own_x = nacl.bindings.crypto_sign_ed25519_sk_to_curve25519(
        bytes(own_signing_key) + bytes(own_signing_key.verify_key))
    peer_x = nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(base64.b64decode(peer_public_key_b64))
    shared = nacl.bindings.crypto_scalarmult(own_x, peer_x)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=E2E_SALT, info=b"").derive(shared)


def open_sealed(own_signing_key, peer_public_key_b64, sealed_b64):
    """The plaintext of a sealed form (nonce | ciphertext | tag) in base64."""
    sealed = base64.b64decode(sealed_b64)
    key = e2e_key(own_signing_key, peer_public_key_b64)
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


class Parent:
    """A parent's phone: an Ed25519 identity and its relay queue pair."""

    def __init__(self, tag):
        self.signing_key = nacl.signing.SigningKey.generate()
        self.public_key = b64(bytes(self.signing_key.verify_key))
        self.c2p = "c2p-" + tag
        self.p2c = "p2c-" + tag

    def queue_pair(self):
        return {"childToParentQueue": self.c2p, "parentToChildQueue": self.p2c,
                "sharedSecretBase64": b64(b"queue-secret-" + self.c2p.encode())}

    def open(self, device_key_b64, sealed_b64):
        return open_sealed(self.signing_key, device_key_b64, sealed_b64)


# ---- The server ----

class StandIn:
    def __init__(self):
        self.events = []
        self.cond = threading.Condition()
        self.policy_plan = {}   # kid -> list of answers, each {"body": dict, "hold": threading.Event?}
        self._ws = None         # (connection, writer) of the open socket
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait(10)
        self.base = "http://127.0.0.1:%d" % self.port

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._connection, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)

    # ---- Events ----

    def record(self, event):
        event["t"] = time.monotonic()
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()

    def wait_for(self, pred, timeout=15.0, after=0):
        """The first event from index `after` on that pred accepts, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events[after:]:
                    if pred(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def select(self, pred, after=0):
        with self.cond:
            return [e for e in self.events[after:] if pred(e)]

    def mark(self):
        with self.cond:
            return len(self.events)

    # ---- Frames to the daemon ----

    def send(self, message):
        done = threading.Event()

        def push():
            if self._ws:
                conn, writer = self._ws
                conn.send_text(json.dumps(message).encode())
                writer.write(b"".join(conn.data_to_send()))
            done.set()

        self.loop.call_soon_threadsafe(push)
        done.wait(5)

    # ---- Connections ----

    async def _connection(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        request_line, _, rest = head.decode("latin-1").partition("\r\n")
        method, target, _ = (request_line.split(" ") + ["", "", ""])[:3]
        headers = email.parser.Parser().parsestr(rest, headersonly=True)
        if target.startswith("/ws/") and headers.get("Upgrade", "").lower() == "websocket":
            await self._websocket(head, target, headers, reader, writer)
            return
        length = int(headers.get("Content-Length", "0") or 0)
        body = await reader.readexactly(length) if length else b""
        status, reply = await self._http(method, target, headers, body)
        data = json.dumps(reply).encode()
        writer.write(("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % (status, len(data))).encode() + data)
        await writer.drain()
        writer.close()

    async def _http(self, method, target, headers, body):
        parsed = urllib.parse.urlsplit(target)
        event = {"kind": "http", "method": method, "path": parsed.path, "raw_path": parsed.path,
                 "query": dict(urllib.parse.parse_qsl(parsed.query)), "headers": dict(headers.items()),
                 "body": body.decode("utf-8", "replace")}
        if method == "GET" and parsed.path.startswith("/api/v1/policy/"):
            return await self._policy(event)
        if method == "POST" and parsed.path == "/api/v1/device/summary-cache":
            # Checked by the test against the key it expects.
            ts = headers.get("X-Mirelane-Timestamp", "")
            event["signed_text"] = "summary-cache:%s:%s" % (hashlib.sha256(body).hexdigest(), ts)
            event["signature"] = headers.get("X-Mirelane-Signature", "")
        self.record(event)
        return 200, {}

    async def _policy(self, event):
        q = event["query"]
        segment = event["raw_path"][len("/api/v1/policy/"):]
        kid = urllib.parse.unquote(segment)
        event["kid"] = kid
        event["segment"] = segment
        event["verified"] = verify(q.get("public_key", ""), "family:policy-read:%s:%s" % (kid, q.get("timestamp", "")),
                                   q.get("signature", ""))
        plan = self.policy_plan.get(kid) or []
        answer = plan.pop(0) if plan else {"body": {"notModified": True, "version": 0}}
        self.record(event)
        if answer.get("hold"):
            await self.loop.run_in_executor(None, answer["hold"].wait, 15)
        return 200, answer["body"]

    async def _websocket(self, head, target, headers, reader, writer):
        conn = websockets.server.ServerConnection()
        conn.receive_data(head)
        request = next(e for e in conn.events_received())
        key = urllib.parse.unquote(target[len("/ws/"):])
        ts = headers.get("X-Mirelane-Timestamp", "")
        ok = verify(key, "ws:connect:%s:%s" % (key, ts), headers.get("X-Mirelane-Signature", ""))
        response = conn.accept(request) if ok else conn.reject(401, "bad signature\n")
        conn.send_response(response)
        writer.write(b"".join(conn.data_to_send()))
        self.record({"kind": "ws_open", "ok": ok, "key": key})
        if not ok:
            writer.close()
            return
        self._ws = (conn, writer)
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    conn.receive_eof()
                else:
                    conn.receive_data(data)
                for frame in conn.events_received():
                    if frame.opcode in (websockets.frames.Opcode.TEXT, websockets.frames.Opcode.BINARY):
                        try:
                            message = json.loads(frame.data)
                        except ValueError:
                            message = {"undecodable": frame.data.hex()}
                        self.record({"kind": "ws_in", "msg": message})
                writer.write(b"".join(conn.data_to_send()))
                if not data:
                    break
        except ConnectionError:
            pass
        finally:
            if self._ws and self._ws[0] is conn:
                self._ws = None
            self.record({"kind": "ws_close"})
            writer.close()
