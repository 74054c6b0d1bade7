#!/usr/bin/env bash
# package_life.sh DEB
# The package's life under the real dpkg, with the units active where they
# would be: install, upgrade (to the same package with a higher version and
# another daemon program), reinstall, remove and install again, an upgrade
# over a guard older than the package manager's window, and purge.
# It runs in a copy of this system: an overlay of its root in a private
# mount and PID namespace, chrooted, with tmpfs on /run, /tmp and /dev, so
# that nothing reaches the real one. PID 1 here is not systemd: systemctl,
# deb-systemd-helper, iptables and ip6tables are scripted (they keep the
# units' states and the filter's rules in files and record every call with
# the maintainer script that made it); deb-systemd-invoke is Debian's own.
# The exec guard's unit runs the package's real guard as systemd would (its
# command, environment and mount namespace options, its readiness and main
# process told through a notify socket, its reload): it marks only the
# copy's filesystems (the overlay and the tmpfs; the kernel's own it leaves
# out) and sees only the copy's processes. It holds the machine's user
# namespace limits while it runs, as its unit does: they are put back after,
# under the lock the guard's other tests take.
# Checks the calls, their order, the units' states and the filter's rules
# after each step (the rules stay through an upgrade and a crash, go when
# the filter is disabled or the package removed), that a blocked program,
# tried by root and by a user every 20 ms through the whole upgrade and
# reinstall, never runs, the signer table as browsers come and go and
# through the daemon's restart, that the scripts write nothing to standard
# error. Exit status 77 (skipped) where the copy cannot be made.
set -euo pipefail
deb=$(realpath "$1")

[[ $(id -u) == 0 ]] || { echo "SKIP: the package's life needs root (a mount namespace, chroot)"; exit 77; }
for tool in unshare chroot dpkg dpkg-deb perl python3 setpriv jq flock; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[[ -x /usr/bin/deb-systemd-invoke ]] || { echo "SKIP: init-system-helpers is not installed"; exit 77; }
# Without the memory-file setting (a PID namespace's own) the guard would
# mark the filesystem behind memory files instead, which is the machine's.
[[ -e /proc/sys/vm/memfd_noexec ]] || { echo "SKIP: this kernel has no vm.memfd_noexec for the guard to hold"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The next version: the same files under a higher version, but for the
# daemon's program (one byte more), as its signer record says.
mkdir "$work/next"
dpkg-deb -R "$deb" "$work/next"
version=$(sed -n 's/^Version: //p' "$work/next/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+next1/" "$work/next/DEBIAN/control"
daemon=/usr/lib/mirelane/Mirelane.app/Contents/MacOS/mirelaned
old_daemon=$(sha256sum "$work/next$daemon" | cut -d' ' -f1)
printf '\n' >>"$work/next$daemon"
new_daemon=$(sha256sum "$work/next$daemon" | cut -d' ' -f1)
jq --arg old "$old_daemon" --arg new "$new_daemon" 'with_entries(if .key == $old then .key = $new else . end)' \
    "$work/next/usr/share/mirelane/code-signers.json" >"$work/records" &&
    cat "$work/records" >"$work/next/usr/share/mirelane/code-signers.json"
dpkg-deb -Zgzip -z1 -b "$work/next" "$work/upper/next.deb" >/dev/null
rm -rf "$work/next"
cp "$deb" "$work/upper/first.deb"

# Packages that put a program into the folders of Debian's browsers (as
# the browsers' own packages and their updates do), named so as not to meet
# a browser this machine has: one into Firefox ESR's folder, in two versions,
# one into Chromium's.
fake_package() {
    local name=$1 version=$2 program=$3 content=$4 dir=$work/fake-$1-$2
    mkdir -p "$dir/DEBIAN" "$dir$(dirname "$program")"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: test <test@example.invalid>\nDescription: stand-in\n' \
        "$name" "$version" >"$dir/DEBIAN/control"
    printf '%s' "$content" >"$dir$program"
    chmod 0755 "$dir$program"
    dpkg-deb -Zgzip -z1 --root-owner-group -b "$dir" "$work/upper/$name-$version.deb" >/dev/null
    rm -rf "$dir"
}
fake_package mirelane-test-firefox 1 /usr/lib/firefox-esr/mirelane-test "firefox, first"
fake_package mirelane-test-firefox 2 /usr/lib/firefox-esr/mirelane-test "firefox, second"
fake_package mirelane-test-chromium 1 /usr/lib/chromium/mirelane-test "chromium"
digest() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

mkdir -p "$work/upper/stubs/state"
cat >"$work/upper/stubs/record" <<'EOF'
#!/bin/sh
# record TOOL ARGS...: one line per call, with the time and the maintainer
# script it came from ("test" for the test's own calls).
tool=$1
shift
echo "$(date +%s.%N) ${DPKG_MAINTSCRIPT_NAME:-test} $tool $*" >>/stubs/calls
EOF
cat >"$work/upper/stubs/systemctl" <<'EOF'
#!/bin/sh
# systemd as a few files: <unit>.enabled, <unit>.active, <unit>.masked. The
# guard's unit runs the real guard: <unit>.pid is its main process (as the
# guard tells it through the notify socket), and it is active while that
# process lives.
/stubs/record systemctl "$@"
state=/stubs/state
verb=
units=
property=
for word; do
    case $word in
        --system|--quiet|--no-block|--now|--value|--) ;;
        --property=*) property=${word#--property=} ;;
        *) if [ -z "$verb" ]; then verb=$word; else units="$units $word"; fi ;;
    esac
done
now=no
case " $* " in *" --now "*) now=yes ;; esac
setting() { sed -n "s/^$2=//p" "/lib/systemd/system/$1" | head -1; }
main_pid() { cat "$state/$1.pid" 2>/dev/null || echo 0; }
# A process that lives (not ended and waiting to be reaped).
alive() {
    [ "$1" -gt 0 ] 2>/dev/null && [ -r "/proc/$1/stat" ] || return 1
    status=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$status" ] && [ "$status" != Z ]
}
active() {
    [ -f "$state/$1.active" ] || return 1
    [ "$1" = execwarden.service ] || return 0
    main_was=$(main_pid "$1")
    alive "$main_was" && return 0
    # As systemd does, what the main process said before it ended is taken
    # before its end: a guard that handed over named the next main process
    # (MAINPID=) and then ended, maybe before the notify socket's reader had
    # read that.
    notify_settled
    main_now=$(main_pid "$1")
    [ "$main_now" != "$main_was" ] && alive "$main_now" && return 0
    rm -f "$state/$1.active"
    return 1
}
# Returns once the notify socket's reader has taken every message sent to it
# before this call (datagrams of one socket are read in order).
notify_settled() {
    token=$$.$(date +%s%N)
    python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(("STUB-SYNC=" + sys.argv[1]).encode(), "/run/stub-notify")' \
        "$token" 2>/dev/null || return 0
    tries=0
    while [ ! -f "$state/sync.$token" ] && [ "$tries" -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
    rm -f "$state/sync.$token"
}
# What systemd runs as a unit's program ends (ExecStopPost=), as its unit
# file says; and the content filter, as it starts, puts its rules in place
# (taking over those there).
stopped() {
    [ -f "$state/$1.active" ] || return 0
    if [ "$1" = execwarden.service ]; then
        pid=$(main_pid "$1")
        # The unit's own stop first (ExecStop=, given $MAINPID), then
        # SIGTERM to whatever is left.
        command=$(setting "$1" ExecStop)
        if [ -n "$command" ] && alive "$pid"; then
            # shellcheck disable=SC2086
            $(printf '%s' "$command" | sed "s/\$MAINPID/$pid/g") >>/stubs/execwarden.log 2>&1 ||
                echo "the guard's ExecStop= failed" >>/stubs/execwarden.log
        fi
        kill -TERM "$pid" 2>/dev/null || true
        tries=0
        while alive "$pid" && [ "$tries" -lt 200 ]; do sleep 0.1; tries=$((tries + 1)); done
        alive "$pid" && kill -KILL "$pid"
        rm -f "$state/$1.pid"
    fi
    rm -f "$state/$1.active"
    file=/lib/systemd/system/$1
    [ -f "$file" ] || return 0
    sed -n 's/^ExecStopPost=//p' "$file" | while read -r command; do
        $command
    done
}
# The guard as its unit runs it: its command and environment, in a mount
# namespace of its own with the tree read-only but for its state, run and
# log folders and a private /tmp; started once it says it is ready.
start_guard() {
    rm -f "$state/$1.pid" "$state/$1.ready"
    mkdir -p /run/mirelane /var/lib/mirelane /var/log/mirelane
    # shellcheck disable=SC2046
    setsid sh -c 'echo $$ >"$0"; exec "$@"' "$state/$1.pid" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NOTIFY_SOCKET=/run/stub-notify $(setting "$1" Environment) \
        unshare -m --propagation slave sh -c '
            for folder in /run/mirelane /var/lib/mirelane /var/log/mirelane; do mount --bind "$folder" "$folder"; done
            mount -t tmpfs -o mode=1777 tmpfs /tmp
            mount -o remount,bind,ro / && mount -o remount,bind,ro /run && exec "$@"' sh $(setting "$1" ExecStart) \
        </dev/null >>/stubs/execwarden.log 2>&1 &
    tries=0
    while [ ! -f "$state/$1.ready" ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
        [ "$tries" -lt 5 ] || alive "$(main_pid "$1")" || break
    done
    if [ ! -f "$state/$1.ready" ]; then
        echo "Job for $1 failed." >&2
        return 1
    fi
}
started() {
    if [ -f "$state/$1.masked" ]; then
        echo "Failed to start $1: Unit $1 is masked." >&2
        exit 1
    fi
    active "$1" && return 0
    if [ "$1" = execwarden.service ]; then start_guard "$1" || exit 1; fi
    touch "$state/$1.active"
    [ "$1" = siftwall.service ] || return 0
    for tool in iptables ip6tables; do
        if [ "$(cat "$state/$tool.MIRELANE-SIFTWALL.jumps" 2>/dev/null || echo 0)" -eq 0 ] &&
           [ "$(cat "$state/$tool.MIRELANE-SIFTWALL-B.jumps" 2>/dev/null || echo 0)" -eq 0 ]; then
            touch "$state/$tool.MIRELANE-SIFTWALL.chain"
            echo 1 >"$state/$tool.MIRELANE-SIFTWALL.jumps"
        fi
    done
}
# The signer table as the daemon's restart finds it (the old daemon runs
# until then).
daemon_restarted() {
    [ "$1" = mirelaned.service ] || return 0
    echo "$(cat /stubs/step) $(jq -c 'keys' /etc/mirelane/code-signers.json)" >>/stubs/daemon-restarts
}
for unit in $units; do
    case $verb in
        is-enabled)
            if [ -f "$state/$unit.masked" ]; then echo masked; exit 1; fi
            if [ -f "$state/$unit.enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
        is-active) active "$unit" || exit 3 ;;
        start) started "$unit" ;;
        restart) stopped "$unit"; daemon_restarted "$unit"; started "$unit" ;;
        try-restart) ;;
        stop) stopped "$unit" ;;
        reload)
            active "$unit" || { echo "Job for $unit failed: not active." >&2; exit 1; }
            command=$(setting "$unit" ExecReload)
            [ -n "$command" ] || { echo "Failed to reload $unit: Job type reload is not applicable for unit $unit." >&2; exit 1; }
            # shellcheck disable=SC2086
            $(printf '%s' "$command" | sed "s/\$MAINPID/$(main_pid "$unit")/g") ;;
        show)
            case $property in
                MainPID) if active "$unit"; then main_pid "$unit"; else echo 0; fi ;;
            esac ;;
        enable) touch "$state/$unit.enabled"; [ $now = no ] || started "$unit" ;;
        disable) rm -f "$state/$unit.enabled"; [ $now = no ] || stopped "$unit" ;;
    esac
done
exit 0
EOF
# systemd's end of the notify socket, for the guard's unit (NotifyAccess=main:
# only its main process is heard): READY=1, and MAINPID= as a guard names
# the one it hands over to.
cat >"$work/upper/stubs/notify.py" <<'EOF'
import os, socket, struct
state = "/stubs/state/execwarden.service"
path = "/run/stub-notify"
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
open("/stubs/notify-ready", "w").close()
while True:
    message, ancillary, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(12))
    sender = 0
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            sender = struct.unpack("iII", data[:12])[0]
    try:
        main = int(open(state + ".pid").read())
    except (OSError, ValueError):
        main = 0
    text = message.decode(errors="replace")
    if text.startswith("STUB-SYNC="):
        # The systemctl stub's mark: everything sent before it is taken.
        open("/stubs/state/sync." + text[len("STUB-SYNC="):], "w").close()
        continue
    with open("/stubs/notify", "a") as log:
        log.write("%d (main %d) %r\n" % (sender, main, text))
    if sender != main:
        continue
    for line in text.split("\n"):
        if line.startswith("MAINPID="):
            with open(state + ".pid.new", "w") as f:
                f.write(line[len("MAINPID="):] + "\n")
            os.rename(state + ".pid.new", state + ".pid")
        elif line == "READY=1":
            open(state + ".ready", "w").close()
EOF
cat >"$work/upper/stubs/deb-systemd-helper" <<'EOF'
#!/bin/sh
# The enablement Debian keeps: a unit never seen counts as enabled before;
# a removed package's units are masked until it comes back.
/stubs/record deb-systemd-helper "$@"
state=/stubs/state
[ "$1" = --quiet ] && shift
verb=$1
shift
for unit; do
    case $verb in
        was-enabled) [ -f "$state/$unit.enabled" ] || [ ! -f "$state/$unit.seen" ] || exit 1 ;;
        enable) touch "$state/$unit.enabled" "$state/$unit.seen" ;;
        update-state) touch "$state/$unit.seen" ;;
        purge) rm -f "$state/$unit.enabled" "$state/$unit.seen" ;;
        # Masked only where the unit's file is gone (as after a removal).
        mask) [ -f "/lib/systemd/system/$unit" ] || touch "$state/$unit.masked" ;;
        unmask) rm -f "$state/$unit.masked" ;;
    esac
done
exit 0
EOF
cat >"$work/upper/stubs/iptables" <<'EOF'
#!/bin/sh
# One family's rules as files, per chain: <tool>.<chain>.chain (the chain
# exists) and <tool>.<chain>.jumps (how many jumps from OUTPUT lead to it).
tool=$(basename "$0")
/stubs/record "$tool" "$@"
state=/stubs/state
[ "$1" = -w ] && shift
case "$1 $2" in
    "-D OUTPUT"|"-C OUTPUT")
        jumps=$(cat "$state/$tool.$4.jumps" 2>/dev/null || echo 0)
        [ "$jumps" -gt 0 ] || exit 1
        [ "$1" = -C ] || echo $((jumps - 1)) >"$state/$tool.$4.jumps" ;;
    "-F "*) [ -f "$state/$tool.$2.chain" ] || exit 1 ;;
    "-X "*) [ -f "$state/$tool.$2.chain" ] || exit 1; rm "$state/$tool.$2.chain" ;;
    "-S ")
        for f in "$state/$tool".*.chain; do
            [ -f "$f" ] || continue
            c=${f#"$state/$tool."}; echo "-N ${c%.chain}"
        done
        for f in "$state/$tool".*.jumps; do
            [ -f "$f" ] || continue
            c=${f#"$state/$tool."}; n=$(cat "$f"); i=0
            while [ "$i" -lt "$n" ]; do echo "-A OUTPUT -j ${c%.jumps}"; i=$((i + 1)); done
        done ;;
esac
exit 0
EOF
cp "$work/upper/stubs/iptables" "$work/upper/stubs/ip6tables"
# A restore applies its lines one by one through the family's stub above.
cat >"$work/upper/stubs/iptables-restore" <<'EOF'
#!/bin/sh
tool=$(basename "$0" -restore)
/stubs/record "$tool-restore" "$@"
while read -r line; do
    case "$line" in
        -D*|-F*|-X*) /stubs/"$tool" -w $line || exit 1 ;;
    esac
done
exit 0
EOF
cp "$work/upper/stubs/iptables-restore" "$work/upper/stubs/ip6tables-restore"
chmod +x "$work/upper/stubs/"*

# The steps, in the copy. Each one's calls follow a line "<time> test step NAME".
cat >"$work/upper/life.sh" <<'EOF'
#!/bin/sh
set -e
: >/stubs/started
export PATH=/stubs:/usr/sbin:/usr/bin:/sbin:/bin
# systemd "runs", and no container policy keeps deb-systemd-invoke from
# starting anything.
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
python3 /stubs/notify.py 2>>/stubs/notify.err &
while [ ! -f /stubs/notify-ready ]; do sleep 0.05; done
step() { echo "$1" >/stubs/step; /stubs/record step "$1"; }
# dpkg; a window of the package manager's left open after it is noted.
dpkg_() {
    dpkg --force-depends --no-triggers "$@" >>/stubs/dpkg.log 2>>/stubs/dpkg.err
    [ ! -e /run/mirelane/package-window ] || echo "$(cat /stubs/step): $(cat /run/mirelane/package-window)" >>/stubs/windows-left
}
# Whether the filter's rules are in place, for both families: "rules" or
# "no-rules".
rules() {
    for tool in iptables ip6tables; do
        jumps=0
        for chain in MIRELANE-SIFTWALL MIRELANE-SIFTWALL-B; do
            jumps=$((jumps + $(cat /stubs/state/$tool.$chain.jumps 2>/dev/null || echo 0)))
        done
        [ "$jumps" -gt 0 ] || { echo no-rules; return; }
    done
    echo rules
}
units=$(printf '%s\n' mirelaned.service siftwall.service execwarden.service)
states() { for unit in $units; do printf '%s=%s ' "$unit" "$(systemctl --quiet is-active "$unit" && echo active || echo inactive)"; done; }
guard_pid() { systemctl show --property=MainPID --value execwarden.service; }

# A program the parents blocked: the daemon's policy names its team, the
# signer table its content. It says when it runs.
mkdir -p /opt/blocked /etc/mirelane /var/lib/mirelane
printf '#!/bin/sh\n# a game the parents blocked\necho "$(id -u)" >>/stubs/blocked-ran\n' >/opt/blocked/game
chmod 0755 /opt/blocked/game
: >/stubs/blocked-ran
chmod 0666 /stubs/blocked-ran
jq -n --arg d "$(sha256sum /opt/blocked/game | cut -d' ' -f1)" '{($d): {teamId: "GAMETEAM01", signingId: "com.example.game"}}' \
    >/etc/mirelane/code-signers.json
printf '{"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true}\n' >/var/lib/mirelane/es_policy.json

step install
dpkg_ -i /first.deb
echo "install: $(states)" >>/stubs/states
# The parent turns the filter and the guard on in the app.
systemctl enable --now siftwall.service execwarden.service
echo "enabled: $(rules)" >>/stubs/states
# Browsers come, change and go: dpkg activates the package's trigger on
# their folders, and the trigger keeps the signer table current. (The test
# runs the trigger as dpkg runs a pending one, once its activation is seen,
# from a process of its own: dpkg installs here without triggers, and the
# copy's pending ones would loop.)
signers() { jq -c 'to_entries | map(select(.value.teamId != "MIRELANE01" and .value.teamId != "GAMETEAM01")) | from_entries' /etc/mirelane/code-signers.json; }
triggered() {
    echo "$1: $(dpkg-query -W -f='${Triggers-Pending}' mirelane)" >>/stubs/pending
    (DPKG_MAINTSCRIPT_NAME=postinst DPKG_MAINTSCRIPT_PACKAGE=mirelane \
        /var/lib/dpkg/info/mirelane.postinst triggered "$(dpkg-query -W -f='${Triggers-Pending}' mirelane)" \
        >>/stubs/dpkg.log 2>>/stubs/dpkg.err; :)
    echo "$1: $(signers)" >>/stubs/signers
}
step browsers
dpkg_ -i /mirelane-test-firefox-1.deb /mirelane-test-chromium-1.deb
triggered browsers-installed
dpkg_ -i /mirelane-test-firefox-2.deb
triggered firefox-upgraded
dpkg_ -r mirelane-test-firefox
triggered firefox-removed
echo "products: $(jq '[.[] | select(.teamId == "MIRELANE01")] | length' /etc/mirelane/code-signers.json)" >>/stubs/signers
# Through the whole upgrade and reinstall, root and a user try the blocked
# program every 20 ms: "tried" has a line per try (its exit status: 126
# where the launch was refused), and the program writes to "ran" each time
# it runs.
echo "guard before: $(guard_pid)" >>/stubs/states
: >/stubs/blocked-tried
(
    while [ ! -f /stubs/stop-trying ]; do
        status=0
        /opt/blocked/game 2>/dev/null || status=$?
        echo "root $status" >>/stubs/blocked-tried
        status=0
        setpriv --reuid=65534 --regid=65534 --clear-groups /opt/blocked/game 2>/dev/null || status=$?
        echo "user $status" >>/stubs/blocked-tried
        sleep 0.02
    done
) &
trying=$!
step upgrade
dpkg_ -i /next.deb
echo "upgrade: $(states)$(rules)" >>/stubs/states
echo "guard after upgrade: $(guard_pid)" >>/stubs/states
echo "upgrade: $(jq -c keys /etc/mirelane/code-signers.json)" >>/stubs/signers-after
step reinstall
dpkg_ -i /next.deb
echo "reinstall: $(states)$(rules)" >>/stubs/states
echo "guard after reinstall: $(guard_pid)" >>/stubs/states
touch /stubs/stop-trying
wait "$trying"
# The filter ends while it is enabled (killed, ended by its watchdog, or
# stopped by hand): its rules stay for the next one.
step crash
systemctl stop siftwall.service
echo "crash: $(rules)" >>/stubs/states
systemctl start siftwall.service
# Turned off in the app: its rules go.
step disable
systemctl disable --now siftwall.service
echo "disable: $(rules)" >>/stubs/states
systemctl enable --now siftwall.service
step remove
dpkg_ -r mirelane
echo "remove: $(states)$(rules)" >>/stubs/states
step install-again
dpkg_ -i /next.deb
echo "install-again: $(states)" >>/stubs/states
# A guard older than the package manager's window runs (a process that
# does not block SIGUSR1 stands for it): the upgrade stops it for the
# unpack, as before, and starts the new one.
step older-guard
systemctl stop execwarden.service
sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! >/stubs/state/execwarden.service.pid
touch /stubs/state/execwarden.service.active /stubs/state/execwarden.service.ready
older=$!
dpkg_ -i /next.deb
echo "older-guard: $(states)" >>/stubs/states
echo "older-guard program: $(readlink /proc/$(guard_pid)/exe)" >>/stubs/states
kill "$older" 2>/dev/null || true
# A filter killed outright left its chains and jumps, for each family.
for tool in iptables ip6tables; do
    for chain in MIRELANE-SIFTWALL MIRELANE-SIFTWALL-B; do
        touch /stubs/state/$tool.$chain.chain
        echo 1 >/stubs/state/$tool.$chain.jumps
    done
done
step purge
dpkg_ -P mirelane
echo "purge: $(states)" >>/stubs/states
for path in /var/lib/mirelane /var/log/mirelane /var/cache/mirelane /etc/mirelane /run/mirelane \
            /lib/systemd/system/siftwall.service /usr/lib/mirelane; do
    [ ! -e "$path" ] || echo "$path" >>/stubs/left
done
ls /run | grep '^siftwall-' >>/stubs/left || true
EOF
chmod +x "$work/upper/life.sh"

# The guard holds the machine's user namespace limits while it runs, as its
# unit does: taken under the lock of the guard's other tests, and put back
# whatever became of it.
exec 8>>/tmp/mirelane-memfd-noexec.lock
flock 8
limits=()
for limit in /proc/sys/user/max_user_namespaces /proc/sys/kernel/unprivileged_userns_clone; do
    [[ -r $limit ]] && limits+=("$limit=$(cat "$limit")")
done
put_back_limits() {
    for entry in "${limits[@]}"; do
        [[ $(cat "${entry%%=*}") == "${entry#*=}" ]] || echo "${entry#*=}" >"${entry%%=*}"
    done
}
trap 'put_back_limits; rm -rf "$work"' EXIT

root=$work/root
if ! unshare -m -p -f --propagation private sh -c "
        mount -t overlay overlay -o lowerdir=/,upperdir='$work/upper',workdir='$work/overlay-work' '$root' &&
        mount -t proc proc '$root/proc' &&
        mount -t tmpfs -o mode=0755 tmpfs '$root/dev' &&
        mknod -m 0666 '$root/dev/null' c 1 3 && mknod -m 0666 '$root/dev/zero' c 1 5 &&
        mknod -m 0666 '$root/dev/full' c 1 7 && mknod -m 0666 '$root/dev/random' c 1 8 &&
        mknod -m 0666 '$root/dev/urandom' c 1 9 && mkdir -m 1777 '$root/dev/shm' &&
        mount -t tmpfs tmpfs '$root/run' && mount -t tmpfs -o mode=1777 tmpfs '$root/tmp' &&
        exec chroot '$root' /life.sh" >"$work/life.out" 2>&1; then
    if [[ ! -e $work/upper/stubs/started ]]; then
        echo "SKIP: no copy of this system could be made (overlay of /, chroot): $(cat "$work/life.out")"
        exit 77
    fi
    cat "$work/life.out"
    echo "--- dpkg:"
    cat "$work/upper/stubs/dpkg.log" 2>/dev/null || true
    echo "--- dpkg's standard error:"
    cat "$work/upper/stubs/dpkg.err" 2>/dev/null || true
    echo "--- the guard:"
    cat "$work/upper/stubs/execwarden.log" 2>/dev/null || true
    fail "a step of the package's life failed"
fi
stubs=$work/upper/stubs
[[ -f $stubs/calls ]] || { echo "FAIL: nothing was recorded"; exit 1; }

# The calls that change something, per step: "script tool arguments".
calls_of() {
    awk -v step="$1" '
        $2 == "test" && $3 == "step" { in_step = ($4 == step); next }
        in_step && $3 != "record" && !($3 == "systemctl" && ($4 == "is-enabled" || $4 == "is-active" || $4 == "show" || $5 == "is-enabled" || $5 == "is-active" || $6 == "is-active")) {
            $1 = ""; sub(/^ /, ""); print }' "$stubs/calls"
}
# The numbers of the lines of $2 that match $1 (none is no failure).
line_of() { grep -nE "$1" <<<"$2" | cut -d: -f1 || true; }
state_after() { sed -n "s/^$1: //p" "$stubs/states"; }
all_active="mirelaned.service=active siftwall.service=active execwarden.service=active "

# Install: the daemon enabled and started; the filter and the guard are
# turned on from the app. Nothing of the package's scripts on standard
# error in any step (dpkg's own warnings aside: the test forces its
# dependencies).
[[ $(state_after install) == "mirelaned.service=active siftwall.service=inactive execwarden.service=inactive " ]] ||
    fail "after the first install: $(state_after install)"
if grep -v -e '^dpkg: ' -e '^ ' "$stubs/dpkg.err" | grep -q .; then
    fail "the package's scripts wrote to standard error: $(grep -v -e '^dpkg: ' -e '^ ' "$stubs/dpkg.err")"
fi
[[ $(state_after enabled) == rules ]] || fail "the filter's rules are not in place once it runs"

# Upgrade and reinstall with everything on: no unit stops. The guard is
# handed over to the new program in place (postinst reloads it: its main
# process changes, and it never stops); the filter is restarted in
# postinst, its rules in place all along (nothing takes a jump out: what the
# queue would show waits). The package's own writes to the guarded files
# passed the running guard (the steps succeeded, with tamper protection on).
guard_before=$(state_after "guard before")
guard_upgraded=$(state_after "guard after upgrade")
guard_reinstalled=$(state_after "guard after reinstall")
for step in upgrade reinstall install-again; do
    calls=$(calls_of $step)
    if [[ $step == install-again ]]; then
        # After a removal the units were masked: the install starts the
        # enabled ones, the guard among them.
        [[ $(state_after $step) == "$all_active" ]] || fail "after $step: $(state_after $step); calls:"$'\n'"$calls"
        continue
    fi
    [[ $(state_after $step) == "${all_active}rules" ]] || fail "after $step: $(state_after $step); calls:"$'\n'"$calls"
    grep -qE '^(preinst|prerm|postrm|postinst) (systemctl|deb-systemd-invoke) .*(stop|restart) .*execwarden' <<<"$calls" &&
        fail "$step: a script stops the guard:"$'\n'"$calls"
    grep -qE '^postinst systemctl .*reload .*execwarden\.service' <<<"$calls" ||
        fail "$step: postinst does not hand the guard over to the new program:"$'\n'"$calls"
    grep -qE '^(prerm|preinst) systemctl .*stop' <<<"$calls" && fail "$step: a unit is stopped before dpkg unpacks:"$'\n'"$calls"
    grep -qE '^postinst systemctl .*restart .*siftwall\.service' <<<"$calls" ||
        fail "$step: postinst does not restart the filter:"$'\n'"$calls"
    grep -qE 'iptables .*-D OUTPUT' <<<"$calls" && fail "$step: the filter's rules were taken out:"$'\n'"$calls"
done
[[ $guard_before =~ ^[0-9]+$ && $guard_before != 0 && $guard_upgraded =~ ^[0-9]+$ && $guard_upgraded != 0 &&
   $guard_upgraded != "$guard_before" && $guard_reinstalled =~ ^[0-9]+$ && $guard_reinstalled != 0 &&
   $guard_reinstalled != "$guard_upgraded" ]] ||
    fail "the guard's main process was $guard_before, after the upgrade $guard_upgraded, after the reinstall $guard_reinstalled: not handed over each time"
# The blocked program, tried throughout, never ran, for root or for the user.
tried=$(wc -l <"$stubs/blocked-tried")
refused=$(grep -cE ' 126$' "$stubs/blocked-tried" || true)
ran=$(wc -l <"$stubs/blocked-ran")
echo "upgrade and reinstall: the blocked program was tried $tried times by root and by a user, refused $refused times, and ran $ran times"
((tried >= 10)) || fail "the blocked program was tried only $tried times"
((ran == 0)) || fail "the blocked program ran $ran times during the upgrade and the reinstall (by uid $(sort -u "$stubs/blocked-ran" | tr '\n' ' '))"
grep -q 'Tamper blocked' "$stubs/execwarden.log" && fail "the guard refused a write of the package's: $(grep 'Tamper blocked' "$stubs/execwarden.log" | head -3)"
grep -q "the guard's ExecStop= failed" "$stubs/execwarden.log" && fail "the guard's unit stop failed: $(grep -B3 "ExecStop= failed" "$stubs/execwarden.log" | head -8)"
((refused + ran == tried)) || fail "of $tried tries of the blocked program $refused were refused and $ran ran: $(sort "$stubs/blocked-tried" | uniq -c | tr '\n' ' ')"
# The signer table at the daemon's restart in the upgrade names the daemon
# still running (the earlier build) and the new one; once every unit runs
# the new build, only the new one.
restart=$(sed -n 's/^upgrade //p' "$stubs/daemon-restarts" | head -1)
for digest in "$old_daemon" "$new_daemon"; do
    [[ $restart == *"\"$digest\""* ]] || fail "the signer table lacks the daemon $digest as the upgrade restarts the daemon: $restart"
done
[[ $(sed -n 's/^upgrade: //p' "$stubs/signers-after" 2>/dev/null) == *"$old_daemon"* ]] &&
    fail "the earlier daemon is still in the signer table after the upgrade"
[[ -s $stubs/windows-left ]] && fail "the package manager's window was left open after: $(cat "$stubs/windows-left")"

# The signer table follows the browsers: each program under its browser's
# identity (Chromium counts as Chrome), an upgraded one's old digest gone,
# a removed one's entries gone, the product's own programs kept.
signers_after() { sed -n "s/^$1: //p" "$stubs/signers"; }
pending_after() { sed -n "s/^$1: //p" "$stubs/pending"; }
for folder in /usr/lib/firefox-esr /usr/lib/chromium; do
    [[ " $(pending_after browsers-installed) " == *" $folder "* ]] ||
        fail "installing a browser's program does not trigger the package: \"$(pending_after browsers-installed)\""
done
[[ " $(pending_after firefox-removed) " == *" /usr/lib/firefox-esr "* ]] ||
    fail "removing a browser does not trigger the package: \"$(pending_after firefox-removed)\""
# (The machine's own browsers, where it has any, are in the table too.)
firefox='43AQ936H96 org.mozilla.firefox'
chrome='EQHXZ8M8AV com.google.Chrome'
expect_signer() {
    local name=$1 content=$2 wanted=$3 got
    got=$(jq -r --arg d "$(digest "$content")" '.[$d] | if . then "\(.teamId) \(.signingId)" else "none" end' \
              <<<"$(signers_after "$name")")
    [[ $got == "$wanted" ]] || fail "after $name, the program \"$content\" is in the signer table as \"$got\", not \"$wanted\""
}
expect_signer browsers-installed "firefox, first" "$firefox"
expect_signer browsers-installed chromium "$chrome"
expect_signer firefox-upgraded "firefox, first" none
expect_signer firefox-upgraded "firefox, second" "$firefox"
expect_signer firefox-upgraded chromium "$chrome"
expect_signer firefox-removed "firefox, second" none
expect_signer firefox-removed chromium "$chrome"
[[ $(signers_after products) == 4 ]] || fail "the browsers' upkeep lost the product's programs: $(signers_after products) left"

# A filter that ends while enabled leaves its rules; one turned off does not.
[[ $(state_after crash) == rules ]] || fail "a filter that ended while enabled took its rules out:"$'\n'"$(calls_of crash)"
[[ $(state_after disable) == no-rules ]] || fail "a disabled filter left its rules:"$'\n'"$(calls_of disable)"

# An upgrade over a guard older than the window stops it in preinst, and
# postinst starts the new one.
calls=$(calls_of older-guard)
grep -qE '^preinst systemctl .*stop .*execwarden\.service' <<<"$calls" ||
    fail "an upgrade over a guard older than the window does not stop it before the unpack:"$'\n'"$calls"
[[ $(state_after older-guard) == "$all_active" && $(state_after "older-guard program") == */Execwarden ]] ||
    fail "after an upgrade over an older guard: $(state_after older-guard) $(state_after "older-guard program")"

# Remove stops everything and takes the filter's rules out; the install
# after it starts every enabled unit.
[[ $(state_after remove) == "mirelaned.service=inactive siftwall.service=inactive execwarden.service=inactive no-rules" ]] ||
    fail "after remove: $(state_after remove)"

# Purge: the filter's chains and jumps gone for both families, Debian's
# record of the units purged, no folder, unit or lock left.
purge=$(calls_of purge)
for tool in iptables ip6tables; do
    for chain in MIRELANE-SIFTWALL MIRELANE-SIFTWALL-B; do
        [[ ! -f $stubs/state/$tool.$chain.chain && $(cat "$stubs/state/$tool.$chain.jumps") == 0 ]] ||
            fail "purge left the filter's $tool chain $chain or its jump:"$'\n'"$purge"
    done
done
grep -q "^postrm deb-systemd-helper purge .*siftwall.service" <<<"$purge" || fail "purge does not purge the units' state"
[[ ! -s $stubs/left ]] || fail "purge left: $(tr '\n' ' ' <"$stubs/left")"

if ((failures)); then
    echo "--- calls:"
    cut -d' ' -f2- "$stubs/calls"
    echo "$failures check(s) of the package's life failed"
    exit 1
fi
echo "the package's life: install, upgrade, reinstall, remove and install, purge as Debian expects"
