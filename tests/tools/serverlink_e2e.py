#!/usr/bin/python3
"""The daemon linked to a stand-in server, end to end.

Runs the real mirelaned (argument 1) on a temporary root with
MIRELANE_API_BASE at server_standin.StandIn and drives it through its local
API and the server's frames: the device key exported, a pairing code minted,
two parents paired, the roster, a parent's blockDomain command (acked,
applied, answered with a ruleAck only the asking parent can open, followed
by one signed summary-cache upload sealed for both parents), and the policy
pulls (signed, the kid id percent-encoded, an empty version clearing the
rules, a kid change during a fetch dropping its answer).

Exit status 77 (a skip) when a needed Python package is missing.
"""
import os
import sys

try:
    import nacl.signing  # noqa: F401
    import websockets  # noqa: F401
    import cryptography  # noqa: F401
except ImportError as e:
    print("SKIP: python3-websockets, python3-nacl and python3-cryptography are needed (%s)" % e)
    sys.exit(77)

import base64
import http.client
import json
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_standin import Parent, StandIn, b64, verify  # noqa: E402

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=15)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(15)
        self.sock.connect(self.unix_path)


class Daemon:
    def __init__(self, binary, root, api_base):
        self.root = root
        for d in ("Library/Application Support/Mirelane", "Library/Logs/Mirelane", "var/run/mirelane",
                  "var/db/mirelane"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.socket = os.path.join(root, "var/run/mirelane/mirelaned.sock")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MIRELANE_ROOT": root,
               "MIRELANE_API_BASE": api_base, "TZ": "UTC"}
        self.stderr = open(os.path.join(root, "mirelaned.err"), "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.stderr, stderr=self.stderr)

    def request(self, method, path, body=None):
        conn = UnixHTTP(self.socket)
        try:
            conn.request(method, path, body=body)
            reply = conn.getresponse()
            data = reply.read()
            try:
                return reply.status, json.loads(data) if data else None
            except ValueError:
                return reply.status, data
        finally:
            conn.close()

    def wait_serving(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if os.path.exists(self.socket) and self.request("GET", "/status")[0] == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def log_has(self, text, timeout=10.0):
        """Waits until mirelaned.log holds text."""
        path = os.path.join(self.root, "Library/Application Support/Mirelane/mirelaned.log")

        def found():
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    return text in f.read()
            except OSError:
                return False
        return eventually(found, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def eventually(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def find_value(obj, key):
    """Every value of `key` anywhere in a JSON document."""
    found = []
    if isinstance(obj, dict):
        for k, v in obj.items():
            if k == key:
                found.append(v)
            found.extend(find_value(v, key))
    elif isinstance(obj, list):
        for v in obj:
            found.extend(find_value(v, key))
    return found


def paired_keys(daemon):
    status, body = daemon.request("GET", "/status")
    if status != 200 or not isinstance(body, dict):
        return set()
    return {p.get("publicKeyBase64") for p in body.get("pairedParents") or []}


def rule_targets(daemon):
    status, body = daemon.request("GET", "/rules")
    return set(find_value(body, "target")) if status == 200 else None


def acked(server, msg_id, after):
    return server.wait_for(lambda e: e["kind"] == "ws_in" and e["msg"].get("type") == "ack"
                           and e["msg"].get("id") == msg_id, after=after)


def policy_gets(server, after=0, kid=None):
    return server.select(lambda e: e["kind"] == "http" and e["path"].startswith("/api/v1/policy/")
                         and (kid is None or e["kid"] == kid), after=after)


def paired_frame(parent, msg_id, kid):
    return {"type": "smp_paired", "id": msg_id, "parent_public_key": parent.public_key,
            "smp_queue_pair": parent.queue_pair(), "kid_id": kid}


def scenario(binary, root):
    server = StandIn()
    daemon = Daemon(binary, root, server.base)
    try:
        if not check(daemon.wait_serving(), "the daemon serves its local API"):
            return
        # The daemon made its own device key at first start and links with it.
        opened = server.wait_for(lambda e: e["kind"] == "ws_open")
        if not check(opened is not None and opened["ok"], "the link connects at start-up, signed"):
            return
        # The app's key replaces the daemon's for sealing and signing; the
        # running link keeps the key it connected with.
        seed = os.urandom(32)
        device_key = b64(bytes(nacl.signing.SigningKey(seed).verify_key))
        m = server.mark()
        check(daemon.request("POST", "/export-key", seed)[0] == 200, "POST /export-key")
        time.sleep(1.0)
        check(opened["key"] != device_key and not server.select(lambda e: e["kind"] in ("ws_open", "ws_close"), m),
              "a key export leaves the running link alone")

        # A new parent without a pairing code shown: refused with a nack.
        stranger = Parent("x")
        m = server.mark()
        server.send(paired_frame(stranger, "p-x", "kid-x"))
        check(server.wait_for(lambda e: e["kind"] == "ws_in" and e["msg"].get("type") == "nack"
                              and e["msg"].get("id") == "p-x", after=m) is not None,
              "smp_paired outside a window is nacked")
        check(stranger.public_key not in paired_keys(daemon), "... and adds no parent")
        check(not policy_gets(server, m), "... and starts no policy pull")

        # The pairing code opens the window: two parents join.
        status, body = daemon.request("POST", "/pairing-data")
        check(status == 200, "POST /pairing-data hands out a code")
        p1, p2 = Parent("one"), Parent("two")
        m = server.mark()
        server.send(paired_frame(p1, "p-1", "kid-1"))
        server.send(paired_frame(p2, "p-2", "kid-1"))
        check(acked(server, "p-1", m) and acked(server, "p-2", m), "both pairings acked")
        check(eventually(lambda: {p1.public_key, p2.public_key} <= paired_keys(daemon)),
              "both parents appear in GET /status")
        first = server.wait_for(lambda e: e["kind"] == "http" and e["path"].startswith("/api/v1/policy/"), after=m)
        check(first is not None and first["kid"] == "kid-1" and first["verified"],
              "the kid id from the pairing starts a signed policy pull")
        server.send({"type": "parents_sync", "id": "s-1", "parent_public_keys": [p1.public_key, p2.public_key]})
        check(acked(server, "s-1", m) is not None, "parents_sync acked")
        time.sleep(0.5)

        # A parent's command.
        command = b64(json.dumps({"blockDomain": {"_0": {"domain": "example.com"}}}).encode())
        m = server.mark()
        sent_at = time.monotonic()
        server.send({"type": "command", "id": "c-1", "command": command, "requested_by": p1.public_key})
        check(acked(server, "c-1", m) is not None, "the command is acked")
        check(eventually(lambda: "example.com" in (rule_targets(daemon) or set())), "GET /rules shows example.com")
        sent = server.wait_for(lambda e: e["kind"] == "ws_in" and e["msg"].get("type") == "smp_send", after=m)
        if check(sent is not None, "a ruleAck goes out as an smp_send frame"):
            frame = sent["msg"]
            check(frame.get("queue_id") == p1.c2p, "... on parent 1's queue")
            try:
                report = json.loads(p1.open(device_key, frame["ciphertext"]))
                summaries = find_value(report, "summary")
                check(report.get("type") == "ruleAck", "... parent 1 opens it: a ruleAck")
                check(any(isinstance(s, str) and s.startswith("Blocked example.com.") for s in summaries),
                      "... saying \"Blocked example.com.\" (%s)" % summaries)
                check(find_value(report, "status") != [] and "example.com" in json.dumps(report.get("data")),
                      "... with its status and the policy lines")
            except Exception as e:  # noqa: BLE001
                check(False, "parent 1 opens the ruleAck (%r)" % e)
            try:
                p2.open(device_key, frame["ciphertext"])
                check(False, "parent 2 cannot open parent 1's ruleAck")
            except Exception:  # noqa: BLE001
                check(True, "parent 2 cannot open parent 1's ruleAck")
        upload = server.wait_for(lambda e: e["kind"] == "http" and e["path"] == "/api/v1/device/summary-cache",
                                 timeout=12, after=m)
        if check(upload is not None, "a summary-cache POST follows the command"):
            delay = upload["t"] - sent_at
            check(4.0 <= delay <= 9.0, "... about 5 s later (%.1f s)" % delay)
            check(verify(device_key, upload["signed_text"], upload["signature"]), "... signed with the device key")
            body = json.loads(upload["body"])
            check(body.get("device_key") == device_key, "... naming the device")
            blobs = {s["parent_key"]: s["encrypted_data"] for s in body.get("summaries", [])}
            check(set(blobs) == {p1.public_key, p2.public_key}, "... sealed for both parents")
            for name, parent in (("1", p1), ("2", p2)):
                try:
                    json.loads(parent.open(device_key, blobs[parent.public_key]))
                    check(True, "... parent %s opens its summary" % name)
                except Exception as e:  # noqa: BLE001
                    check(False, "... parent %s opens its summary (%r)" % (name, e))
            time.sleep(2.0)
            later = server.select(lambda e: e["kind"] == "http" and e["path"] == "/api/v1/device/summary-cache",
                                  after=m)
            check(len(later) == 1, "... and only one (%d)" % len(later))

        # A kid id holding "/" and "?": percent-encoded, signed raw; version 4
        # without rules clears them.
        odd = "kid/with?odd=1"
        server.policy_plan[odd] = [{"body": {"version": 4, "rules": []}}]
        m = server.mark()
        server.send({"type": "device_state", "id": "d-1", "kid_id": odd, "policy_version": 4})
        got = server.wait_for(lambda e: e["kind"] == "http" and e["path"].startswith("/api/v1/policy/"), after=m)
        if check(got is not None, "device_state with a new kid pulls its policy"):
            check(got["segment"] == "kid%2Fwith%3Fodd%3D1", "... the kid id percent-encoded (%s)" % got["segment"])
            check(got["kid"] == odd and got["verified"], "... the signature over the raw kid id verifies")
            check(got["query"].get("since_version") == "0", "... asking for the whole policy")
        check(eventually(lambda: rule_targets(daemon) == set()), "version 4 with no rules clears the rules")
        # The pull ends a moment after its reconciliation is logged.
        check(daemon.log_has("PolicyClient: reconciled kid=kid/with"), "the reconciliation is logged")
        time.sleep(0.5)

        # A kid change while a fetch is in flight.
        hold = threading.Event()
        server.policy_plan["kid-A"] = [{"hold": hold, "body": {"version": 9, "rules": [
            {"id": "7F2C1E64-3B1A-4B8E-9C55-0D6E2B7A9F10", "type": "domain", "target": "stale.example", "action": "block", "createdAt": "2026-01-01T00:00:00Z",
             "enabled": True}]}}]
        m = server.mark()
        t0 = time.monotonic()
        server.send({"type": "device_state", "id": "d-2", "kid_id": "kid-A", "policy_version": 9})
        check(server.wait_for(lambda e: e["kind"] == "http" and e.get("kid") == "kid-A", after=m) is not None,
              "a pull for kid-A starts (held)")
        server.send({"type": "policy_updated", "id": "u-1", "kid_id": "kid-A", "policy_version": 10})
        server.send({"type": "device_state", "id": "d-3", "kid_id": "kid-B", "policy_version": 1})
        check(acked(server, "u-1", m) and acked(server, "d-3", m), "the messages during the fetch are acked")
        time.sleep(1.0)
        check(len(policy_gets(server, m)) == 1, "a refresh during a fetch sends nothing")
        hold.set()
        nextget = server.wait_for(lambda e: e["kind"] == "http" and e.get("kid") == "kid-B", after=m)
        check(nextget is not None and nextget["verified"], "the answer for kid-A is dropped and kid-B is pulled")
        time.sleep(0.5)
        check("stale.example" not in (rule_targets(daemon) or set()), "kid-A's rules are not applied")
        check(len(policy_gets(server, m, "kid-A")) == 1 and len(policy_gets(server, m, "kid-B")) == 1,
              "one pull each (%s)" % [(e["kid"], e["query"].get("since_version"), e["t"] - t0) for e in policy_gets(server, m)])
    finally:
        daemon.stop()
        server.close()
        if FAILURES:
            with open(os.path.join(root, "mirelaned.err"), "rb") as f:
                sys.stdout.write(f.read().decode("utf-8", "replace")[-4000:])


def main():
    if len(sys.argv) != 2:
        print("usage: serverlink_e2e.py <mirelaned>")
        return 2
    root = tempfile.mkdtemp(prefix="mirelane-e2e-")
    try:
        scenario(sys.argv[1], root)
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if not FAILURES or not os.environ.get("KEEP_ROOT"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("root kept: " + root)
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
