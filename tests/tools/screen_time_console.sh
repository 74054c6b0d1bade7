#!/usr/bin/env bash
# screen_time_console.sh DAEMON WINDOW_FIXTURE UNIT
# The daemon started as its unit starts it (the unit's environment, no
# MIRELANE_ROOT: the installed layout's folders) finds the console session's
# front application and meters its time:
#  - an X11 session: logind's files name it, its display and its user; the
#    display is an Xvfb started with a cookie, as a display manager starts
#    its server, and a program of the session's user makes its window the
#    active one: the tracker logs "accruing=true" for that program;
#  - a one-minute budget locks the session at the first screen-time tick
#    after the minute is used;
#  - the same session under Wayland, where no shell extension answers, still
#    accrues under the stand-in entry;
#  - locked (logind's LockedHint), it does not.
# Everything runs in a private mount, PID and network namespace: tmpfs on
# /run, /tmp, /var/lib, /var/log and /var/cache, an overlay on /etc (its
# user), a system bus of its own with python3-dbusmock's logind, loopback
# only. Exit status 77 (skipped) where it cannot run.
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
    [[ $(id -u) == 0 ]] || { echo "SKIP: the console session's test needs root (a mount namespace, a user's session)"; exit 77; }
    for tool in unshare Xvfb dbus-daemon dbus-send setpriv ip mount; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    /usr/bin/python3 -c 'import dbusmock, dbus' 2>/dev/null || { echo "SKIP: python3-dbusmock is not installed"; exit 77; }
    unshare --mount --net --pid --fork --mount-proc --propagation private true 2>/dev/null ||
        { echo "SKIP: no mount, PID and network namespace can be made here"; exit 77; }
    exec unshare --mount --net --pid --fork --mount-proc --propagation private bash "$0" --inside "$@"
fi
shift
# The programs and the unit are read through descriptors opened before the
# folders they may lie in are covered, and copied under the new /tmp.
exec 3<"$1" 4<"$2" 5<"$3"

# Nothing below reaches the machine's folders: they are this namespace's own.
for folder in /run /tmp /var/lib /var/log /var/cache; do mount -t tmpfs tmpfs "$folder"; done
mkdir -p /tmp/etc-upper /tmp/etc-work
mount -t overlay overlay -o lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work /etc
ip link set lo up
mkdir -p /tmp/bin
daemon=/tmp/bin/mirelaned fixture=/tmp/bin/x11-window-fixture unit=/tmp/bin/mirelaned.service
cat <&3 >"$daemon" && cat <&4 >"$fixture" && cat <&5 >"$unit"
exec 3<&- 4<&- 5<&-
chmod 755 /tmp/bin "$daemon" "$fixture"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The child's account: a user no other process of the machine runs as.
kid=mlkid uid=64011
echo "$kid:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "$kid:x:$uid:" >>/etc/group

# The system bus, with logind's stand-in on it.
mkdir -p /run/dbus
cat >/run/dbus/system.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file=/run/dbus/system.conf --nofork --nopidfile >/tmp/system-bus.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.05; done
/usr/bin/python3 -m dbusmock --system --template logind >/tmp/logind.log 2>&1 &
pids+=($!)
for _ in $(seq 200); do
    dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
        org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break
    sleep 0.05
done
session=c7
dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Mock.AddSession string:$session string:seat0 uint32:$uid string:$kid boolean:true >/dev/null
hint() {  # hint NAME true|false
    /usr/bin/python3 - "$session" "$1" "$2" <<'PY'
import sys, dbus
session, name, value = sys.argv[1], sys.argv[2], sys.argv[3] == "true"
obj = dbus.SystemBus().get_object("org.freedesktop.login1", "/org/freedesktop/login1/session/" + session)
obj.UpdateProperties("org.freedesktop.login1.Session", {name: dbus.Boolean(value)},
                     dbus_interface="org.freedesktop.DBus.Mock")
PY
}

# The display, started as a display manager starts it: with a cookie file
# root owns; the session's user has a copy of its own.
display=:7
mkdir -p /run/mlx
/usr/bin/python3 - /run/mlx/cookie "${display#:}" <<'PY'
import os, socket, struct, sys
path, number = sys.argv[1], sys.argv[2].encode()
def counted(b): return struct.pack(">H", len(b)) + b
entry = struct.pack(">H", 256) + counted(socket.gethostname().encode()) + counted(number) + \
        counted(b"MIT-MAGIC-COOKIE-1") + counted(os.urandom(16))
with open(path, "wb") as f: f.write(entry)
PY
chmod 600 /run/mlx/cookie
Xvfb "$display" -auth /run/mlx/cookie -nolisten tcp -screen 0 320x200x24 >/tmp/xvfb.log 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -S /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.05; done
install -o $uid -g $uid -m 600 /run/mlx/cookie /tmp/kid-xauthority

# logind's files, as logind writes them (sd-login reads nothing else).
session_file() {  # session_file TYPE
    mkdir -p /run/systemd/sessions /run/systemd/seats /run/systemd/users
    cat >/run/systemd/sessions/$session.tmp <<S
# This is private data. Do not parse.
UID=$uid
USER=$kid
ACTIVE=1
IS_DISPLAY=1
STATE=active
REMOTE=0
TYPE=$1
ORIGINAL_TYPE=$1
CLASS=user
SEAT=seat0
DISPLAY=$([[ $1 == x11 ]] && echo "$display")
SERVICE=gdm-password
VTNR=2
LEADER=1
S
    mv /run/systemd/sessions/$session.tmp /run/systemd/sessions/$session
}
session_file x11
cat >/run/systemd/seats/seat0 <<S
# This is private data. Do not parse.
IS_SEAT0=1
CAN_MULTI_SESSION=1
CAN_TTY=1
CAN_GRAPHICAL=1
ACTIVE=$session
ACTIVE_UID=$uid
SESSIONS=$session
UIDS=$uid
S
cat >/run/systemd/users/$uid <<S
# This is private data. Do not parse.
NAME=$kid
STATE=active
STOPPING=no
RUNTIME=/run/user/$uid
DISPLAY=$session
REALTIME=1
MONOTONIC=1
SESSIONS=$session
ONLINE_SESSIONS=$session
ACTIVE_SESSIONS=$session
S
# The user's runtime folder and session bus (no shell extension on it).
mkdir -p /run/user/$uid
chown $uid:$uid /run/user/$uid
chmod 700 /run/user/$uid
sed -e 's|<type>system</type>|<type>session</type>|' -e "s|/run/dbus/system_bus_socket|/run/user/$uid/bus|" \
    /run/dbus/system.conf >/run/user.conf
setpriv --reuid=$uid --regid=$uid --clear-groups dbus-daemon --config-file=/run/user.conf --nofork --nopidfile &
pids+=($!)

# The session's program, its window the active one.
setpriv --reuid=$uid --regid=$uid --clear-groups env DISPLAY=$display XAUTHORITY=/tmp/kid-xauthority \
    "$fixture" org.example.Game >/tmp/fixture.out 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q active /tmp/fixture.out 2>/dev/null && break; sleep 0.05; done
grep -q active /tmp/fixture.out || { echo "FAIL: the session's window did not open: $(cat /tmp/fixture.out /tmp/xvfb.log)"; exit 1; }

# The daemon's state: set up, the child at the console, a one-minute budget.
# The folders are the ones systemd makes for the unit.
mkdir -p /run/mirelane /var/lib/mirelane /var/cache/mirelane /var/log/mirelane /etc/mirelane
cat >/var/lib/mirelane/daemon-state.json <<J
{"isSetupComplete":true,"kidName":"Kid","kidAccountUsername":"$kid","rules":[{"id":"11111111-2222-3333-4444-555555555555","type":"device","target":"screenTime","action":"timeLimit","timeLimit":{"dailyMinutes":1,"usedMinutes":0},"createdAt":"2026-01-01T00:00:00Z","enabled":true}],"pairedParents":[],"filterDebugDisarmed":false,"esDebugDisarmed":false,"dnsDebugDisarmed":false,"chromePrefsDebugDisarmed":false,"competitionMode":false,"blocklistVersions":{}}
J
chmod 600 /var/lib/mirelane/daemon-state.json

# Exactly the unit's environment: what systemd gives every service and the
# unit's own Environment= lines.
env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
     RUNTIME_DIRECTORY=/run/mirelane STATE_DIRECTORY=/var/lib/mirelane CACHE_DIRECTORY=/var/cache/mirelane
     LOGS_DIRECTORY=/var/log/mirelane CONFIGURATION_DIRECTORY=/etc/mirelane)
while IFS= read -r line; do env+=("${line#Environment=}"); done < <(grep '^Environment=' "$unit")
log=/var/log/mirelane/mirelaned.log
started=$(date +%s)
(umask 0022; cd /; exec env -i "${env[@]}" "$daemon" </dev/null >/tmp/daemon.out 2>/tmp/daemon.err) &
daemon_pid=$!
pids+=($daemon_pid)

# wait_for PATTERN SECONDS: the daemon's log holds the pattern.
wait_for() {
    local until=$(($(date +%s) + $2))
    while (($(date +%s) < until)); do
        grep -qE "$1" "$log" 2>/dev/null && return 0
        kill -0 $daemon_pid 2>/dev/null || { echo "the daemon ended: $(tail -20 /tmp/daemon.err)"; return 1; }
        sleep 0.2
    done
    return 1
}

# 1. The X11 session's active window accrues, named by its program.
if wait_for "screen-time: inactive=false frontmost=$fixture accruing=true" 30; then
    echo "ok: the X11 session's window accrues ($fixture)"
else
    fail "no accruing line for the X11 window: $(grep 'screen-time:' "$log" 2>/dev/null | tail -3 || true)"
fi

# 2. The same session under Wayland, no shell extension on its bus: the
# stand-in accrues (the next poll, 30 s on).
session_file wayland
if wait_for "screen-time: inactive=false frontmost=local.mirelane.desktop-session accruing=true" 45; then
    echo "ok: a Wayland session without the extension accrues under the stand-in"
else
    fail "no stand-in line for the Wayland session: $(grep 'screen-time:' "$log" 2>/dev/null | tail -3 || true)"
fi

# 3. The budget counts whole minutes per application: the stand-in's first
# minute is used by the poll 90 s after the start (the first poll only
# records what is in front), and the 60-second screen-time tick after it
# locks: 165 s after the start at the latest, with 15 s to spare.
if wait_for "screen-time lockdown ENTER reason=budget" $((60 + 90 + 15 - ($(date +%s) - started))); then
    echo "ok: the one-minute budget locked $(($(date +%s) - started)) s after the daemon started"
else
    fail "the one-minute budget did not lock within 165 s: $(grep -E 'screen-time|lockdown' "$log" 2>/dev/null | tail -5 || true)"
fi

# 4. Locked, the session does not accrue.
hint LockedHint true
if wait_for "screen-time: inactive=true frontmost=nil accruing=false" 45; then
    echo "ok: the locked session does not accrue"
else
    fail "no inactive line for the locked session: $(grep 'screen-time:' "$log" 2>/dev/null | tail -3 || true)"
fi

kill $daemon_pid 2>/dev/null || true
wait $daemon_pid 2>/dev/null || true
if ((failures)); then
    echo "--- daemon's standard error"; tail -30 /tmp/daemon.err
    echo "--- daemon's log"; grep -E 'screen-time|lockdown|init' "$log" | tail -30 || true
    echo "0 passed, $failures failed"
    exit 1
fi
echo "4 passed, 0 failed"
