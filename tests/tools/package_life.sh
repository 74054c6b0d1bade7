#!/usr/bin/env bash
# package_life.sh DEB
# The package's life under the real dpkg, with the units active where they
# would be: install, upgrade (to the same package with a higher version),
# reinstall, remove and install again, and purge. It runs in a copy of this
# system: an overlay of its root in a private mount namespace, chrooted, so
# that nothing reaches the real one. PID 1 here is not systemd: systemctl,
# deb-systemd-helper, iptables and ip6tables are scripted (they keep the
# units' states and the filter's rules in files and record every call with
# the maintainer script that made it); deb-systemd-invoke is Debian's own.
# Checks the calls, their order and the units' states after each step, and
# prints the time between the guard's stop and its start in an upgrade.
# Exit status 77 (skipped) where the copy cannot be made.
set -euo pipefail
deb=$(realpath "$1")

[[ $(id -u) == 0 ]] || { echo "SKIP: the package's life needs root (a mount namespace, chroot)"; exit 77; }
for tool in unshare chroot dpkg dpkg-deb perl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[[ -x /usr/bin/deb-systemd-invoke ]] || { echo "SKIP: init-system-helpers is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The next version: the same files under a higher version.
mkdir "$work/next"
dpkg-deb -R "$deb" "$work/next"
version=$(sed -n 's/^Version: //p' "$work/next/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+next1/" "$work/next/DEBIAN/control"
dpkg-deb -Zgzip -z1 -b "$work/next" "$work/upper/next.deb" >/dev/null
rm -rf "$work/next"
cp "$deb" "$work/upper/first.deb"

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
# systemd as a few files: <unit>.enabled, <unit>.active.
/stubs/record systemctl "$@"
state=/stubs/state
verb=
units=
for word; do
    case $word in
        --system|--quiet|--no-block|--now|--) ;;
        *) if [ -z "$verb" ]; then verb=$word; else units="$units $word"; fi ;;
    esac
done
now=no
case " $* " in *" --now "*) now=yes ;; esac
for unit in $units; do
    case $verb in
        is-enabled) if [ -f "$state/$unit.enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
        is-active) [ -f "$state/$unit.active" ] || exit 3 ;;
        start|restart) touch "$state/$unit.active" ;;
        try-restart) ;;
        stop) rm -f "$state/$unit.active" ;;
        enable) touch "$state/$unit.enabled"; [ $now = no ] || touch "$state/$unit.active" ;;
        disable) rm -f "$state/$unit.enabled"; [ $now = no ] || rm -f "$state/$unit.active" ;;
    esac
done
exit 0
EOF
cat >"$work/upper/stubs/deb-systemd-helper" <<'EOF'
#!/bin/sh
# The enablement Debian keeps: a unit never seen counts as enabled before.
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
    esac
done
exit 0
EOF
cat >"$work/upper/stubs/iptables" <<'EOF'
#!/bin/sh
# One family's rules as files: <tool>.chain (the chain exists) and
# <tool>.jumps (how many jumps from OUTPUT lead to it).
tool=$(basename "$0")
/stubs/record "$tool" "$@"
state=/stubs/state
[ "$1" = -w ] && shift
case "$1 $2" in
    "-D OUTPUT")
        jumps=$(cat "$state/$tool.jumps" 2>/dev/null || echo 0)
        [ "$jumps" -gt 0 ] || exit 1
        echo $((jumps - 1)) >"$state/$tool.jumps" ;;
    "-F "*) [ -f "$state/$tool.chain" ] || exit 1 ;;
    "-X "*) [ -f "$state/$tool.chain" ] || exit 1; rm "$state/$tool.chain" ;;
esac
exit 0
EOF
cp "$work/upper/stubs/iptables" "$work/upper/stubs/ip6tables"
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
step() { /stubs/record step "$1"; }
dpkg_() { dpkg --force-depends --no-triggers "$@" >>/stubs/dpkg.log 2>&1; }
units=$(printf '%s\n' mirelaned.service siftwall.service execwarden.service)
states() { for unit in $units; do printf '%s=%s ' "$unit" "$( [ -f /stubs/state/$unit.active ] && echo active || echo inactive)"; done; }

step install
dpkg_ -i /first.deb
echo "install: $(states)" >>/stubs/states
# The parent turns the filter and the guard on in the app.
systemctl enable --now siftwall.service execwarden.service
step upgrade
dpkg_ -i /next.deb
echo "upgrade: $(states)" >>/stubs/states
step reinstall
dpkg_ -i /next.deb
echo "reinstall: $(states)" >>/stubs/states
step remove
dpkg_ -r mirelane
echo "remove: $(states)" >>/stubs/states
step install-again
dpkg_ -i /next.deb
echo "install-again: $(states)" >>/stubs/states
# A filter killed outright left its chain and jump, for each family.
for tool in iptables ip6tables; do touch /stubs/state/$tool.chain; echo 1 >/stubs/state/$tool.jumps; done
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

root=$work/root
if ! unshare -m --propagation private sh -c "
        mount -t overlay overlay -o lowerdir=/,upperdir='$work/upper',workdir='$work/overlay-work' '$root' &&
        mount -t proc proc '$root/proc' && mount --rbind /dev '$root/dev' &&
        mount -t tmpfs tmpfs '$root/run' && mount -t tmpfs tmpfs '$root/tmp' &&
        exec chroot '$root' /life.sh" >"$work/life.out" 2>&1; then
    if [[ ! -e $work/upper/stubs/started ]]; then
        echo "SKIP: no copy of this system could be made (overlay of /, chroot): $(cat "$work/life.out")"
        exit 77
    fi
    cat "$work/life.out"
    echo "--- dpkg:"
    cat "$work/upper/stubs/dpkg.log" 2>/dev/null || true
    fail "a step of the package's life failed"
fi
stubs=$work/upper/stubs
[[ -f $stubs/calls ]] || { echo "FAIL: nothing was recorded"; exit 1; }

# The calls that change something, per step: "script tool arguments".
calls_of() {
    awk -v step="$1" '
        $2 == "test" && $3 == "step" { in_step = ($4 == step); next }
        in_step && $3 != "record" && !($3 == "systemctl" && ($4 == "is-enabled" || $4 == "is-active" || $5 == "is-enabled" || $5 == "is-active" || $6 == "is-active")) {
            $1 = ""; sub(/^ /, ""); print }' "$stubs/calls"
}
# The numbers of the lines of $2 that match $1 (none is no failure).
line_of() { grep -nE "$1" <<<"$2" | cut -d: -f1 || true; }
state_after() { sed -n "s/^$1: //p" "$stubs/states"; }
all_active="mirelaned.service=active siftwall.service=active execwarden.service=active "

# Install: the daemon enabled and started; the filter and the guard are
# turned on from the app.
[[ $(state_after install) == "mirelaned.service=active siftwall.service=inactive execwarden.service=inactive " ]] ||
    fail "after the first install: $(state_after install)"

# Upgrade and reinstall with everything on: the guard and the filter stop in
# a script dpkg runs before it unpacks (prerm, preinst), every enabled unit
# runs again from postinst, after the stop.
for step in upgrade reinstall install-again; do
    calls=$(calls_of $step)
    [[ $(state_after $step) == "$all_active" ]] || fail "after $step: $(state_after $step); calls:"$'\n'"$calls"
    [[ $step == install-again ]] && continue
    stop=$(line_of '^(prerm|preinst) systemctl .*stop .*execwarden\.service' "$calls" | head -1)
    sift=$(line_of '^(prerm|preinst) systemctl .*stop .*siftwall\.service' "$calls" | head -1)
    start=$(line_of '^postinst systemctl .*(start|restart) .*execwarden\.service' "$calls" | tail -1)
    [[ -n $stop && -n $sift ]] || fail "$step: the guard and the filter are not stopped before dpkg unpacks:"$'\n'"$calls"
    [[ -n $start && ( -z $stop || $start -gt $stop ) ]] ||
        fail "$step: postinst does not start the guard after the stop:"$'\n'"$calls"
done
# The time the guard was off in the upgrade: its last stop before the
# unpack to its start in postinst.
gap=$(awk '$2 == "test" && $3 == "step" { in_step = ($4 == "upgrade"); next }
           in_step && ($2 == "prerm" || $2 == "preinst") && $3 == "systemctl" && / stop / && /execwarden/ { stop = $1 }
           in_step && $2 == "postinst" && $3 == "systemctl" && /start/ && /execwarden/ { start = $1 }
           END { if (stop && start) printf "%.3f", start - stop }' "$stubs/calls")
[[ -n $gap ]] && echo "upgrade: the guard and the filter were off for ${gap} s (stop before unpack to start in postinst)"

# Remove stops everything; the install after it starts every enabled unit.
[[ $(state_after remove) == "mirelaned.service=inactive siftwall.service=inactive execwarden.service=inactive " ]] ||
    fail "after remove: $(state_after remove)"

# Purge: the filter's chain and jump gone for both families, Debian's
# record of the units purged, no folder, unit or lock left.
purge=$(calls_of purge)
for tool in iptables ip6tables; do
    [[ ! -f $stubs/state/$tool.chain && $(cat "$stubs/state/$tool.jumps") == 0 ]] ||
        fail "purge left the filter's $tool chain or jump:"$'\n'"$purge"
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
