#!/usr/bin/python3
"""Parent commands, pairing and expiry timers: the real daemon against the
server stand-in, end to end.

usage: parent_commands_e2e.py <mirelaned> commands|timers

"commands": the pairing window (a refused pairing is nacked with a reason
the server can show; the window survives a daemon restart; outside it a new
parent is refused while a paired parent's repeat replaces its queues and
name), the acknowledgement of a parent paired
here but not yet in the roster, block commands over switched-off rules,
commands that would enforce nothing, replayed command ids (also after a
restart) and the day summary sealed for every roster parent.

"timers" (about 75 s of real time): competition mode ending on time after a
restart, and a one-minute unblock ending a second after its expiry; both
measured on the wall clock at second resolution.

Exit status 77 (a skip) when a needed Python package is missing.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverlink_e2e as e2e  # noqa: E402  (exits 77 itself when a package is missing)

import datetime  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402

import nacl.signing  # noqa: E402

from server_standin import Parent, StandIn, b64  # noqa: E402

check = e2e.check
eventually = e2e.eventually
find_value = e2e.find_value

NETFLIX_TEAM = "4GT3HM4L4S"
ROBLOX_TEAM = "2CFABCH843"


def command_frame(msg_id, command, by=None):
    frame = {"type": "command", "id": msg_id, "command": b64(json.dumps(command).encode())}
    if by:
        frame["requested_by"] = by
    return frame


def answers(server, msg_id, after):
    """Every ack or nack the daemon sent for msg_id since `after`."""
    return [e["msg"] for e in server.select(
        lambda e: e["kind"] == "ws_in" and e["msg"].get("type") in ("ack", "nack") and e["msg"].get("id") == msg_id,
        after)]


def answer(server, msg_id, after, timeout=10):
    event = server.wait_for(lambda e: e["kind"] == "ws_in" and e["msg"].get("type") in ("ack", "nack")
                            and e["msg"].get("id") == msg_id, timeout=timeout, after=after)
    return event["msg"] if event else None


def rule_acks(server, parent, device_key, after):
    """The ruleAck reports sent to the parent's queue since `after`, opened."""
    out = []
    for e in server.select(lambda e: e["kind"] == "ws_in" and e["msg"].get("type") == "smp_send", after):
        if e["msg"].get("queue_id") != parent.c2p:
            continue
        try:
            report = json.loads(parent.open(device_key, e["msg"]["ciphertext"]))
        except Exception:  # noqa: BLE001
            continue
        if report.get("type") == "ruleAck":
            out.append(report["data"]["ruleAck"]["_0"])
    return out


def rule_ack_for(server, parent, device_key, after, tool_id, timeout=10):
    found = eventually(lambda: [a for a in rule_acks(server, parent, device_key, after) if a.get("toolId") == tool_id],
                       timeout)
    return found[0] if found else None


def rules(daemon):
    status, body = daemon.request("GET", "/rules")
    return body.get("rules", []) if status == 200 and isinstance(body, dict) else []


def stored_rules(root):
    """The rules as daemon-state.json holds them (with their expiries)."""
    try:
        with open(support(root, "daemon-state.json"), encoding="utf-8") as f:
            return json.load(f).get("rules", [])
    except (OSError, ValueError):
        return []


def support(root, name):
    return os.path.join(root, "Library/Application Support/Mirelane", name)


def policy(root):
    try:
        with open(support(root, "policy.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def edit_state(root, change):
    path = support(root, "daemon-state.json")
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    change(state)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(state, f)


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_iso(text):
    return datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def start(binary, root, server):
    """A daemon whose link is open; None when it did not come up."""
    m = server.mark()
    daemon = e2e.Daemon(binary, root, server.base)
    if not check(daemon.wait_serving(), "the daemon serves its local API"):
        return daemon, False
    opened = server.wait_for(lambda e: e["kind"] == "ws_open", after=m)
    return daemon, check(opened is not None and opened["ok"], "the link connects")


def export_key(daemon):
    seed = os.urandom(32)
    check(daemon.request("POST", "/export-key", seed)[0] == 200, "POST /export-key")
    return b64(bytes(nacl.signing.SigningKey(seed).verify_key))


def commands_scenario(binary, root):
    server = StandIn()
    daemon, up = start(binary, root, server)
    try:
        if not up:
            return
        device_key = export_key(daemon)
        time.sleep(0.5)

        # A pairing while no code was shown: refused with a nack the server
        # can show, not acked as if it had worked.
        stranger = Parent("x")
        m = server.mark()
        server.send(e2e.paired_frame(stranger, "p-x", "kid-x"))
        got = answer(server, "p-x", m)
        check(got is not None and got.get("type") == "nack", "a pairing outside the window is nacked (%s)" % got)
        if got:
            check(got.get("reason") == "pairing_window_closed" and "pairing code" in got.get("detail", ""),
                  "... with a reason and a readable detail (%s)" % got)
        check(stranger.public_key not in e2e.paired_keys(daemon), "... and adds no parent")

        # The window opened by a code outlives a restart of the daemon.
        check(daemon.request("POST", "/pairing-data")[0] == 200, "POST /pairing-data hands out a code")
        daemon.stop()
        daemon, up = start(binary, root, server)
        if not up:
            return
        p1 = Parent("one")
        m = server.mark()
        server.send(e2e.paired_frame(p1, "p-1", "kid-1"))
        got = answer(server, "p-1", m)
        check(got is not None and got.get("type") == "ack", "the pairing after a restart is acked (%s)" % got)
        check(eventually(lambda: p1.public_key in e2e.paired_keys(daemon)), "... and the parent is paired")

        # Paired here, not yet in the roster (no parents_sync): the parent's
        # command is answered to that parent.
        m = server.mark()
        server.send(command_frame("c-1", {"blockDomain": {"_0": {"domain": "example.com"}}}, p1.public_key))
        ack = rule_ack_for(server, p1, device_key, m, "c-1")
        check(ack is not None and ack["summary"].startswith("Blocked example.com."),
              "a parent not yet in the roster gets its acknowledgement (%s)" % ack)

        # Block commands over switched-off rules switch them on.
        off = [{"id": "0F6B0E4C-0000-4000-8000-000000000001", "type": "app", "target": "Netflix", "action": "block",
                "createdAt": "2026-01-01T00:00:00Z", "enabled": False},
               {"id": "0F6B0E4C-0000-4000-8000-000000000002", "type": "category", "target": "news",
                "action": "block", "createdAt": "2026-01-01T00:00:00Z", "enabled": False}]
        m = server.mark()
        server.send(command_frame("c-2", {"syncPolicy": {"_0": {"rules": off}}}, p1.public_key))
        check(e2e.acked(server, "c-2", m) is not None, "syncPolicy with switched-off rules is acked")
        check(eventually(lambda: len(rules(daemon)) == 2), "... and stored")
        check(NETFLIX_TEAM not in policy(root).get("blockedAppTeamIds", []) and
              "news" not in policy(root).get("blockedCategories", []), "... and not enforced")
        m = server.mark()
        server.send(command_frame("c-3", {"blockApp": {"_0": {"appName": "Netflix"}}}, p1.public_key))
        server.send(command_frame("c-4", {"blockCategory": {"_0": {"category": "news"}}}, p1.public_key))
        a3 = rule_ack_for(server, p1, device_key, m, "c-3")
        a4 = rule_ack_for(server, p1, device_key, m, "c-4")
        check(eventually(lambda: NETFLIX_TEAM in policy(root).get("blockedAppTeamIds", [])),
              "blockApp over a switched-off rule: policy.json blocks Netflix")
        check(eventually(lambda: "news" in policy(root).get("blockedCategories", [])),
              "blockCategory over a switched-off rule: policy.json blocks news")
        check(all(r["enabled"] for r in rules(daemon)) and len(rules(daemon)) == 2,
              "... the rules are switched on, none added (%s)" % rules(daemon))
        check(a3 is not None and a3["summary"].startswith("Blocked Netflix.") and a3["status"] != "error",
              "... the acknowledgements say so (%s)" % a3)
        check(a4 is not None and a4["summary"].startswith("Blocked category: news."), "... (%s)" % a4)

        # A block that would enforce nothing is refused, and the parent told.
        before = rules(daemon)
        m = server.mark()
        server.send(command_frame("c-5", {"blockApp": {"_0": {"appName": "Sketchbook"}}}, p1.public_key))
        a5 = rule_ack_for(server, p1, device_key, m, "c-5")
        check(a5 is not None and a5["status"] == "error" and "Sketchbook" in a5["summary"],
              "blockApp of an app no rule can stop: a failure acknowledgement (%s)" % a5)
        check(rules(daemon) == before, "... and no rule stored")

        # A replayed command id: acked each time, applied and answered once.
        budget = {"setScreenTimeBudget": {"_0": {"dailyMinutes": 60}}}
        m = server.mark()
        server.send(command_frame("c-6", budget, p1.public_key))
        check(e2e.acked(server, "c-6", m) is not None, "a budget is set")
        grant = {"grantScreenTimeMinutes": {"_0": {"minutes": 30}}}
        m = server.mark()
        for _ in range(3):
            server.send(command_frame("c-7", grant, p1.public_key))
        check(eventually(lambda: len(answers(server, "c-7", m)) == 3), "a grant sent three times is acked three times")
        time.sleep(1.0)
        check(all(a["type"] == "ack" for a in answers(server, "c-7", m)), "... each with an ack")
        grants = [a for a in rule_acks(server, p1, device_key, m) if a.get("toolId") == "c-7"]
        check(len(grants) == 1, "... answered to the parent once (%d)" % len(grants))

        def bonus():
            try:
                with open(support(root, "daemon-state.json"), encoding="utf-8") as f:
                    return json.load(f).get("screenTimeBonusMinutes")
            except (OSError, ValueError):
                return None
        check(eventually(lambda: bonus() == 30), "... and applied once: a bonus of 30 (%s)" % bonus())

        # After a restart the id is still known.
        daemon.stop()
        daemon, up = start(binary, root, server)
        if not up:
            return
        m = server.mark()
        server.send(command_frame("c-7", grant, p1.public_key))
        got = answer(server, "c-7", m)
        check(got is not None and got.get("type") == "ack", "the replay after a restart is acked")
        time.sleep(1.0)
        check(bonus() == 30, "... and not applied (%s)" % bonus())

        # Once the window has closed.
        daemon.stop()
        edit_state(root, lambda s: s.update({"pairingCodeShownAt": iso(time.time() - 901)}))
        daemon, up = start(binary, root, server)
        if not up:
            return
        newcomer = Parent("late")
        m = server.mark()
        server.send(e2e.paired_frame(newcomer, "p-late", "kid-1"))
        got = answer(server, "p-late", m)
        check(got is not None and got.get("type") == "nack", "a new parent outside the window: nacked (%s)" % got)
        check(newcomer.public_key not in e2e.paired_keys(daemon), "... and not paired")
        # The paired parent's phone made new queues: its repeat is taken outside
        # the window, with its new name; its reports go to the new queue only.
        old_c2p = p1.c2p
        p1.c2p = "c2p-renewed"
        repeat = dict(e2e.paired_frame(p1, "p-1b", "kid-1"), parent_display_name="Mum")
        m = server.mark()
        server.send(repeat)
        got = answer(server, "p-1b", m)
        check(got is not None and got.get("type") == "ack", "a paired parent's repeat outside the window: acked (%s)" % got)

        def names():
            status, body = daemon.request("GET", "/status")
            if status != 200 or not isinstance(body, dict):
                return {}
            parents = body.get("pairedParents") or []
            return {p.get("publicKeyBase64"): p.get("displayName") for p in parents}
        check(eventually(lambda: names().get(p1.public_key) == "Mum"), "... its name is updated (%s)" % names())
        m = server.mark()
        server.send(command_frame("c-8", {"blockDomain": {"_0": {"domain": "example.org"}}}, p1.public_key))
        check(rule_ack_for(server, p1, device_key, m, "c-8") is not None, "... its reports reach the new queue")
        check(not server.select(lambda e: e["kind"] == "ws_in" and e["msg"].get("queue_id") == old_c2p, m),
              "... and none goes to the old one")

        # An unblock during a gaming window frees what the block kept blocked
        # through the window, at once.
        m = server.mark()
        server.send(command_frame("w-1", {"unblockCategory": {"_0": {"category": "gaming", "durationMinutes": 60}}},
                                  p1.public_key))
        server.send(command_frame("w-2", {"blockApp": {"_0": {"appName": "Roblox"}}}, p1.public_key))
        server.send(command_frame("w-3", {"blockDomain": {"_0": {"domain": "roblox.com"}}}, p1.public_key))
        check(eventually(lambda: ROBLOX_TEAM in policy(root).get("blockedAppTeamIds", []) and
                         "roblox.com" in policy(root).get("blockedDomains", [])),
              "blocks during a gaming window keep Roblox and roblox.com blocked")
        server.send(command_frame("w-4", {"unblockApp": {"_0": {"appName": "Roblox"}}}, p1.public_key))
        server.send(command_frame("w-5", {"unblockDomain": {"_0": {"domain": "roblox.com"}}}, p1.public_key))
        a4 = rule_ack_for(server, p1, device_key, m, "w-4")
        check(a4 is not None and a4["summary"].startswith("Allowed Roblox."), "... the unblock is acked (%s)" % a4)
        check(eventually(lambda: ROBLOX_TEAM not in policy(root).get("blockedAppTeamIds", []) and
                         "roblox.com" not in policy(root).get("blockedDomains", [])),
              "... and the unblocks free them before the window ends (%s)" % policy(root).get("blockedAppTeamIds"))

        # The day summary is sealed for every roster parent, a parent with no
        # queue pair here included.
        p3 = Parent("three")
        m = server.mark()
        server.send({"type": "parents_sync", "id": "s-1", "parent_public_keys": [p1.public_key, p3.public_key]})
        check(e2e.acked(server, "s-1", m) is not None, "parents_sync acked")
        server.send(command_frame("c-9", {"blockDomain": {"_0": {"domain": "example.net"}}}, p1.public_key))
        upload = server.wait_for(lambda e: e["kind"] == "http" and e["path"] == "/api/v1/device/summary-cache",
                                 timeout=15, after=m)
        if check(upload is not None, "a summary upload follows"):
            blobs = {s["parent_key"]: s["encrypted_data"] for s in json.loads(upload["body"]).get("summaries", [])}
            check(set(blobs) == {p1.public_key, p3.public_key}, "... sealed for both roster parents")
            try:
                json.loads(p3.open(device_key, blobs[p3.public_key]))
                check(True, "... the parent without a queue pair opens its summary")
            except Exception as e:  # noqa: BLE001
                check(False, "... the parent without a queue pair opens its summary (%r)" % e)
    finally:
        daemon.stop()
        server.close()


def timers_scenario(binary, root):
    server = StandIn()
    daemon, up = start(binary, root, server)
    try:
        if not up:
            return
        m = server.mark()
        server.send(command_frame("t-1", {"blockDomain": {"_0": {"domain": "timer.example"}}}))
        check(e2e.acked(server, "t-1", m) is not None and
              eventually(lambda: "timer.example" in policy(root).get("blockedDomains", [])), "a blocked domain")
        # Competition mode stored with an end 70 s away, found at start-up:
        # more than one recheck (60 s) away, so a timer that wakes on a fixed
        # beat instead of aiming at the moment ends it late.
        daemon.stop()
        competition_end = int(time.time()) + 70
        edit_state(root, lambda s: s.update({"competitionMode": True, "competitionModeExpiresAt": iso(competition_end)}))
        daemon, up = start(binary, root, server)
        if not up:
            return
        check(eventually(lambda: policy(root).get("competitionMode") is True), "competition mode on after a restart")

        # The domain unblocked for one minute: it ends a second after its
        # expiry, before the competition's end rewrites the files.
        m = server.mark()
        server.send(command_frame("t-2", {"unblockDomain": {"_0": {"domain": "timer.example", "durationMinutes": 1}}}))
        check(e2e.acked(server, "t-2", m) is not None, "a one-minute unblock")
        allow = eventually(lambda: [r for r in stored_rules(root) if r["target"] == "timer.example" and
                                    r["action"] == "allow" and r.get("expiresAt")])
        if not check(bool(allow), "... stored with its expiry"):
            return
        allow_end = parse_iso(allow[0]["expiresAt"])
        check(eventually(lambda: "timer.example" not in policy(root).get("blockedDomains", [])),
              "... and in force")

        ended = {}
        deadline = max(competition_end, allow_end) + 20
        while time.time() < deadline and len(ended) < 2:
            p = policy(root)
            now = time.time()
            if "competition" not in ended and p and p.get("competitionMode") is False:
                ended["competition"] = now
            if "allow" not in ended and "timer.example" in p.get("blockedDomains", []):
                ended["allow"] = now
            time.sleep(0.05)
        late = ended.get("competition", float("inf")) - competition_end
        check(-0.5 <= late <= 2.0, "competition mode ends at its expiry after a restart (%.1f s late)" % late)
        late = ended.get("allow", float("inf")) - allow_end
        check(0.5 <= late <= 3.0, "the unblock ends a second after its expiry (%.1f s late)" % late)
    finally:
        daemon.stop()
        server.close()


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("commands", "timers"):
        print("usage: parent_commands_e2e.py <mirelaned> commands|timers")
        return 2
    root = tempfile.mkdtemp(prefix="mirelane-e2e-")
    try:
        (commands_scenario if sys.argv[2] == "commands" else timers_scenario)(sys.argv[1], root)
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        e2e.FAILURES.append("exception")
    finally:
        if e2e.FAILURES:
            try:
                with open(os.path.join(root, "mirelaned.err"), "rb") as f:
                    sys.stdout.write(f.read().decode("utf-8", "replace")[-4000:])
            except OSError:
                pass
        if not e2e.FAILURES or not os.environ.get("KEEP_ROOT"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("root kept: " + root)
    print("%d failure(s)" % len(e2e.FAILURES))
    return 1 if e2e.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
