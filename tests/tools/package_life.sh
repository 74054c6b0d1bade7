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
# Checks the calls, their order, the units' states and the filter's rules
# after each step (the rules stay through an upgrade and a crash, go when
# the filter is disabled or the package removed), the signer table as
# browsers come and go, that the scripts write nothing to standard error,
# and prints the time between the guard's stop and its start in an upgrade.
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
# What systemd runs as a unit's program ends (ExecStopPost=), as its unit
# file says; and the content filter, as it starts, puts its rules in place
# (taking over those there).
stopped() {
    [ -f "$state/$1.active" ] || return 0
    rm -f "$state/$1.active"
    file=/lib/systemd/system/$1
    [ -f "$file" ] || return 0
    sed -n 's/^ExecStopPost=//p' "$file" | while read -r command; do
        $command
    done
}
started() {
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
for unit in $units; do
    case $verb in
        is-enabled) if [ -f "$state/$unit.enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
        is-active) [ -f "$state/$unit.active" ] || exit 3 ;;
        start) started "$unit" ;;
        restart) stopped "$unit"; started "$unit" ;;
        try-restart) ;;
        stop) stopped "$unit" ;;
        enable) touch "$state/$unit.enabled"; [ $now = no ] || started "$unit" ;;
        disable) rm -f "$state/$unit.enabled"; [ $now = no ] || stopped "$unit" ;;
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
dpkg_() { dpkg --force-depends --no-triggers "$@" >>/stubs/dpkg.log 2>>/stubs/dpkg.err; }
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
states() { for unit in $units; do printf '%s=%s ' "$unit" "$( [ -f /stubs/state/$unit.active ] && echo active || echo inactive)"; done; }

step install
dpkg_ -i /first.deb
echo "install: $(states)" >>/stubs/states
# The parent turns the filter and the guard on in the app.
systemctl enable --now siftwall.service execwarden.service
echo "enabled: $(rules)" >>/stubs/states
# Browsers come, change and go: dpkg activates the package's trigger on
# their folders, and the trigger keeps the signer table current. (The test
# runs the trigger as dpkg runs a pending one, once its activation is seen:
# dpkg installs here without triggers, and the copy's pending ones would
# loop.)
signers() { jq -c 'to_entries | map(select(.value.teamId != "MIRELANE01")) | from_entries' /etc/mirelane/code-signers.json; }
triggered() {
    echo "$1: $(dpkg-query -W -f='${Triggers-Pending}' mirelane)" >>/stubs/pending
    DPKG_MAINTSCRIPT_NAME=postinst DPKG_MAINTSCRIPT_PACKAGE=mirelane \
        /var/lib/dpkg/info/mirelane.postinst triggered "$(dpkg-query -W -f='${Triggers-Pending}' mirelane)" \
        >>/stubs/dpkg.log 2>>/stubs/dpkg.err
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
step upgrade
dpkg_ -i /next.deb
echo "upgrade: $(states)$(rules)" >>/stubs/states
step reinstall
dpkg_ -i /next.deb
echo "reinstall: $(states)$(rules)" >>/stubs/states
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
    echo "--- dpkg's standard error:"
    cat "$work/upper/stubs/dpkg.err" 2>/dev/null || true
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
# turned on from the app. Nothing of the package's scripts on standard
# error in any step (dpkg's own warnings aside: the test forces its
# dependencies).
[[ $(state_after install) == "mirelaned.service=active siftwall.service=inactive execwarden.service=inactive " ]] ||
    fail "after the first install: $(state_after install)"
if grep -v -e '^dpkg: ' -e '^ ' "$stubs/dpkg.err" | grep -q .; then
    fail "the package's scripts wrote to standard error: $(grep -v -e '^dpkg: ' -e '^ ' "$stubs/dpkg.err")"
fi
[[ $(state_after enabled) == rules ]] || fail "the filter's rules are not in place once it runs"

# Upgrade and reinstall with everything on: the guard stops in the script
# dpkg runs just before it unpacks (preinst) and starts again first thing
# in postinst; the filter is restarted in postinst, its rules in place all
# along (nothing takes a jump out: what the queue would show waits).
for step in upgrade reinstall install-again; do
    calls=$(calls_of $step)
    if [[ $step == install-again ]]; then
        [[ $(state_after $step) == "$all_active" ]] || fail "after $step: $(state_after $step); calls:"$'\n'"$calls"
        continue
    fi
    [[ $(state_after $step) == "${all_active}rules" ]] || fail "after $step: $(state_after $step); calls:"$'\n'"$calls"
    stop=$(line_of '^preinst systemctl .*stop .*execwarden\.service' "$calls" | head -1)
    start=$(line_of '^postinst systemctl .*(start|restart) .*execwarden\.service' "$calls" | tail -1)
    [[ -n $stop ]] || fail "$step: the guard is not stopped before dpkg unpacks:"$'\n'"$calls"
    grep -qE '^prerm systemctl .*stop' <<<"$calls" && fail "$step: prerm stops a unit:"$'\n'"$calls"
    grep -qE '^(prerm|preinst) systemctl .*stop .*siftwall' <<<"$calls" &&
        fail "$step: the filter is stopped before dpkg unpacks:"$'\n'"$calls"
    grep -qE '^postinst systemctl .*restart .*siftwall\.service' <<<"$calls" ||
        fail "$step: postinst does not restart the filter:"$'\n'"$calls"
    grep -qE 'iptables .*-D OUTPUT' <<<"$calls" && fail "$step: the filter's rules were taken out:"$'\n'"$calls"
    [[ -n $start && ( -z $stop || $start -gt $stop ) ]] ||
        fail "$step: postinst does not start the guard after the stop:"$'\n'"$calls"
done
# The time the guard was off in the upgrade: its stop before the unpack to
# its start in postinst.
gap=$(awk '$2 == "test" && $3 == "step" { in_step = ($4 == "upgrade"); next }
           in_step && ($2 == "prerm" || $2 == "preinst") && $3 == "systemctl" && / stop / && /execwarden/ { stop = $1 }
           in_step && $2 == "postinst" && $3 == "systemctl" && /start/ && /execwarden/ && !start { start = $1 }
           END { if (stop && start) printf "%.3f", start - stop }' "$stubs/calls")
[[ -n $gap ]] && echo "upgrade: the guard was off for ${gap} s (stop before unpack to start in postinst); the filter's rules stayed"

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
