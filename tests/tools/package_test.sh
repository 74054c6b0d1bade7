#!/usr/bin/env bash
# package_test.sh BUILD_DIR
# Packs this build as the Debian package (cpack, into a throw-away folder) and
# checks it: its control fields, run-time dependencies and recommendations,
# the files it installs, its maintainer scripts and its triggers on the
# browsers' folders, the signer records against the programs
# it holds (and their merge into a signer table), its manual pages, its
# programs (hardened, holding no folder of the build), its systemd units with
# `systemd-analyze verify` and `systemd-analyze security` on the unpacked
# tree (PID 1 here is not systemd: nothing is started), lintian, and the
# package's life under dpkg (package_life.sh). Exit status 77 (skipped)
# without dpkg-deb or systemd-analyze.
set -euo pipefail
build=$1

for tool in dpkg-deb systemd-analyze jq cpack; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
debs=("$work"/out/mirelane_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "FAIL: no single mirelane_*.deb in ${work}/out"; ls -l "$work/out"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Control fields: run-time dependencies only (the programs' libraries, the
# tools they and the maintainer scripts run), never a build's.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $(dpkg-deb -f "$deb" Package) == mirelane ]] || fail "Package is not mirelane"
for wanted in libc6 libstdc++6 libqt6widgets6 libsystemd0 libnetfilter-queue1 libmnl0 libsodium23 libcurl4 \
              libsqlite3-0 libplist3 libqrencode4 libxcb1 systemd iptables jq pkexec init-system-helpers; do
    [[ ", $depends," == *", $wanted"[\ ,]* ]] || fail "Depends lacks $wanted"
done
if grep -Eq -- '-dev([ ,(]|$)|cmake|ninja|g\+\+|libgtest|libbenchmark' <<<"$depends"; then
    fail "Depends names a build dependency: $depends"
fi
# Recommended: only what the programs use when it is there (the resolver
# the DNS settings go through, xdg-open for the app's web pages).
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
for recommended in ${recommends//,/ }; do
    case $recommended in
        network-manager|systemd-resolved|xdg-utils|"|") ;;
        *) fail "Recommends $recommended, which no program of the package uses" ;;
    esac
done
# The README's install command installs what the build packs.
readme=$(dirname "$0")/../../README.md
grep -qxF 'sudo apt-get install ./build/mirelane_*.deb' "$readme" || fail "the README's install command is not the package's"
[[ $(basename "$deb") == mirelane_*.deb ]] || fail "the package's file $(basename "$deb") is not what the README installs"

# What it installs.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
app=/usr/lib/mirelane/Mirelane.app/Contents
for path in \
    "$app/MacOS/Mirelane" "$app/MacOS/mirelaned" "$app/MacOS/admin-check" "$app/Info.plist" \
    "$app/Resources/MirelaneSetup.mobileconfig" \
    "$app/Library/SystemExtensions/local.mirelane.mac.Siftwall.systemextension/Contents/MacOS/Siftwall" \
    "$app/Library/SystemExtensions/local.mirelane.mac.Siftwall.systemextension/Contents/Info.plist" \
    "$app/Library/SystemExtensions/local.mirelane.mac.Execwarden.systemextension/Contents/MacOS/Execwarden" \
    "$app/Library/SystemExtensions/local.mirelane.mac.Execwarden.systemextension/Contents/Info.plist" \
    /usr/bin/mirelane /usr/lib/mirelane/merge-signers /usr/lib/mirelane/siftwall-clear-rules \
    /usr/share/mirelane/code-signers.json /usr/lib/mirelane/browser-signers /usr/share/mirelane/browser-installs.json \
    /usr/share/man/man1/mirelane.1.gz /usr/share/man/man8/mirelaned.8.gz /usr/share/man/man8/Siftwall.8.gz \
    /usr/share/man/man8/Execwarden.8.gz \
    /lib/systemd/system/mirelaned.service /lib/systemd/system/siftwall.service /lib/systemd/system/execwarden.service \
    /usr/share/applications/mirelane.desktop /usr/share/polkit-1/actions/local.mirelane.mac.policy \
    /usr/share/gnome-shell/extensions/mirelane-focus@mirelane.local/extension.js \
    /usr/share/gnome-shell/extensions/mirelane-focus@mirelane.local/metadata.json \
    /usr/share/glib-2.0/schemas/90_mirelane.gschema.override \
    /usr/share/doc/mirelane/copyright /usr/share/doc/mirelane/changelog.gz; do
    grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
if grep -Eq '^/(usr/local|home|root|tmp|work)/|/build/' "$work/contents"; then
    fail "the package holds files outside the system's folders: $(grep -E '^/(usr/local|home|root|tmp|work)/|/build/' "$work/contents" | head -3)"
fi

# Maintainer scripts: present, executable, valid shell.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
    [[ -x $work/control/$script ]] || { fail "no executable $script"; continue; }
    sh -n "$work/control/$script" || fail "$script is not valid shell"
done
grep -q merge-signers "$work/control/postinst" || fail "postinst does not merge the signer records"
grep -q "deb-systemd-helper enable 'mirelaned.service'" "$work/control/postinst" ||
    fail "postinst does not enable the daemon's unit"
# A trigger on each browser's folder of the browsers' table (no await: a
# browser's install never waits for it), handled by postinst.
installs=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/mirelane/browser-installs.json)
for package in chromium google-chrome-stable firefox-esr brave-browser microsoft-edge-stable opera-stable vivaldi-stable; do
    folder=$(jq -r --arg p "$package" '.[] | select(.package == $p) | .folder' <<<"$installs")
    [[ -n $folder ]] || { fail "the browsers' table lacks $package"; continue; }
    grep -qxF "interest-noawait ${folder%/}" "$work/control/triggers" 2>/dev/null ||
        fail "no trigger on $package's folder $folder: $(cat "$work/control/triggers" 2>/dev/null)"
done
grep -q '"triggered"' "$work/control/postinst" || fail "postinst does not handle its trigger"

tree=$work/tree
dpkg-deb -x "$deb" "$tree"

# The signer records name the programs exactly as installed.
records=$tree/usr/share/mirelane/code-signers.json
declare -A signing=(
    ["$app/MacOS/Mirelane"]=local.mirelane.mac
    ["$app/MacOS/mirelaned"]=local.mirelane.mac.daemon
    ["$app/Library/SystemExtensions/local.mirelane.mac.Siftwall.systemextension/Contents/MacOS/Siftwall"]=local.mirelane.mac.Siftwall
    ["$app/Library/SystemExtensions/local.mirelane.mac.Execwarden.systemextension/Contents/MacOS/Execwarden"]=local.mirelane.mac.Execwarden
)
[[ $(jq 'length' "$records") == 4 ]] || fail "the signer records are not the four programs: $(cat "$records")"
for program in "${!signing[@]}"; do
    digest=$(sha256sum "$tree$program" | cut -d' ' -f1)
    got=$(jq -r --arg d "$digest" '.[$d] | "\(.teamId) \(.signingId)"' "$records")
    [[ $got == "MIRELANE01 ${signing[$program]}" ]] || fail "$program: signer record \"$got\" for its digest"
done
# Merged into a table: an earlier build's entry of a program goes, others stay.
table=$work/etc/code-signers.json
mkdir -p "$(dirname "$table")"
echo '{"0000":{"teamId":"MIRELANE01","signingId":"local.mirelane.mac.daemon"},"1111":{"teamId":"43AQ936H96","signingId":"org.mozilla.firefox"}}' >"$table"
"$tree/usr/lib/mirelane/merge-signers" "$table" "$records" || fail "merge-signers failed"
[[ $(jq -r 'has("0000"), has("1111"), length' "$table" | tr '\n' ' ') == "false true 5 " ]] ||
    fail "merged table: $(cat "$table")"
# During an upgrade the running build's entries stay beside the new ones
# (--keep-earlier) until a plain merge drops them.
echo '{"0000":{"teamId":"MIRELANE01","signingId":"local.mirelane.mac.daemon"},"1111":{"teamId":"43AQ936H96","signingId":"org.mozilla.firefox"}}' >"$table"
"$tree/usr/lib/mirelane/merge-signers" --keep-earlier "$table" "$records" || fail "merge-signers --keep-earlier failed"
[[ $(jq -r 'has("0000"), has("1111"), length' "$table" | tr '\n' ' ') == "true true 6 " ]] ||
    fail "merged table, the earlier build kept: $(cat "$table")"
"$tree/usr/lib/mirelane/merge-signers" "$table" "$records" || fail "merge-signers failed"
[[ $(jq -r 'has("0000"), length' "$table" | tr '\n' ' ') == "false 5 " ]] || fail "the earlier build's entries stay: $(cat "$table")"

# The units, as systemd reads them: each runs a program of the package, as
# Type=notify, on the Linux platform.
units=$tree/lib/systemd/system
for unit in mirelaned siftwall execwarden; do
    file=$units/$unit.service
    program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$file")
    [[ -x $tree$program ]] || fail "$unit.service runs $program, which the package does not hold"
    grep -qx 'Type=notify' "$file" || fail "$unit.service is not Type=notify"
    grep -qx 'Restart=on-failure' "$file" || fail "$unit.service does not restart on failure"
    grep -q '^Environment=MIRELANE_PLATFORM=linux' "$file" || fail "$unit.service is not on the Linux platform"
    grep -q '^Environment=.*MIRELANE_ROOT' "$file" && fail "$unit.service moves the root"
done
# Nothing of a user's runs before the guard and the filter answer: both are
# ordered before users' logins and lingering users' managers
# (systemd-user-sessions.service) and users' cron and at jobs, and, being
# Type=notify, those wait until they are ready. Neither waits for the daemon
# or the network, which would hold the logins up as long again.
unit_words() { sed -n "s/^$2=//p" "$units/$1" | tr ' ' '\n' | sed '/^$/d'; }
for unit in siftwall execwarden; do
    for later in systemd-user-sessions.service cron.service atd.service; do
        unit_words "$unit.service" Before | grep -xF "$later" >/dev/null || fail "$unit.service is not ordered before $later"
    done
    waits=$(unit_words "$unit.service" After | tr '\n' ' ')
    [[ -z $waits ]] || fail "$unit.service waits for $waits"
    unit_words "$unit.service" Wants | grep -xF mirelaned.service >/dev/null || fail "$unit.service does not want the daemon"
done
# A stop ends the guard itself and waits for it (after a hand-over systemd
# would kill its main process at once, the settings held).
guard_program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$units/execwarden.service")
grep -qxF "ExecStop=$guard_program --stop \$MAINPID" "$units/execwarden.service" ||
    fail "execwarden.service's stop does not end the guard and wait for it: $(grep '^ExecStop=' "$units/execwarden.service")"
# Its reload hands the guard over to the program the unit names (an upgrade's).
grep -qx 'ExecReload=/bin/kill -USR1 $MAINPID' "$units/execwarden.service" ||
    fail "execwarden.service's reload does not hand the guard over"
# The filter as a firewall: in place before any network, never waiting for
# the daemon (which starts after the network); its rules go with it.
unit_words siftwall.service Before | grep -xF network-pre.target >/dev/null || fail "siftwall.service is not before network-pre.target"
unit_words siftwall.service Wants | grep -xF network-pre.target >/dev/null || fail "siftwall.service does not want network-pre.target"
# Its rules outlive the filter (a restart lets nothing through) until the
# unit is disabled.
grep -q '^ExecStart=.* --keep-rules' "$units/siftwall.service" || fail "siftwall.service does not keep its rules"
grep -qx 'ExecStopPost=/usr/lib/mirelane/siftwall-clear-rules --unless-enabled siftwall.service' "$units/siftwall.service" ||
    fail "siftwall.service does not clear the rules of a disabled filter after it"
grep -q '^WatchdogSec=' "$units/siftwall.service" || fail "siftwall.service has no watchdog"
# A unit that cannot start ends failed: its start limit is reached before
# its restarts (one every RestartSec) could spread past the interval.
for unit in mirelaned siftwall execwarden; do
    file=$units/$unit.service
    interval=$(sed -n 's/^StartLimitIntervalSec=\([0-9]*\)s\{0,1\}$/\1/p' "$file")
    burst=$(sed -n 's/^StartLimitBurst=\([0-9]*\)$/\1/p' "$file")
    restart=$(sed -n 's/^RestartSec=\([0-9]*\)s\{0,1\}$/\1/p' "$file")
    if [[ -z $interval || -z $burst || -z $restart ]] || ((burst * (restart + 1) >= interval)); then
        fail "$unit.service restarts for ever (StartLimitIntervalSec=$interval StartLimitBurst=$burst RestartSec=$restart)"
    fi
done
# systemd-analyze needs the system's own units (sysinit.target, ...) under the
# root it is given: the host's are copied beside the package's, and the
# programs of the package's dependencies the units run (procps' kill).
cp -an /lib/systemd/system/. "$units/"
mkdir -p "$tree/bin"
cp -n "$(readlink -f /bin/kill)" "$tree/bin/kill"
if ! verified=$(systemd-analyze verify --man=no --root="$tree" "$units/mirelaned.service" "$units/siftwall.service" \
                    "$units/execwarden.service" 2>&1) || [[ -n $verified ]]; then
    fail "systemd-analyze verify: $verified"
fi
# The boot's order as systemd itself reads the units (its dump of each unit
# it loads): the guard and the filter before systemd-user-sessions.service,
# cron and atd; a user's manager (a lingering user's too, by systemd's own
# drop-in for user@.service) and a console login after
# systemd-user-sessions.service. (The system's units verify with errors of
# their own here, the systemd binary not being in the tree: only the dump
# is read.)
order=$(SYSTEMD_LOG_LEVEL=debug systemd-analyze verify --man=no --root="$tree" "$units/execwarden.service" \
            "$units/siftwall.service" user@1000.service getty@tty1.service 2>&1 |
            awk '/^[[:space:]]*-> Unit / { unit = $3; sub(/:$/, "", unit) }
                 /^[[:space:]]*(Before|After): / { kind = $1; sub(/:$/, "", kind); print unit, kind, $2 }' || true)
for unit in execwarden.service siftwall.service; do
    for later in systemd-user-sessions.service cron.service atd.service; do
        grep -qxF "$unit Before $later" <<<"$order" || fail "systemd does not order $unit before $later"
    done
done
for login in user@1000.service getty@tty1.service; do
    grep -qxF "$login After systemd-user-sessions.service" <<<"$order" ||
        fail "systemd does not start $login after systemd-user-sessions.service: $(grep "^$login " <<<"$order" | tr '\n' ';')"
done

# Each unit's exposure, as systemd-analyze rates it, under 5.0.
for unit in mirelaned siftwall execwarden; do
    exposure=$(systemd-analyze security --offline=true --root="$tree" "$units/$unit.service" 2>/dev/null |
                   sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "$unit.service exposure: ${exposure:-?}"
    [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e < 5.0) }' || fail "$unit.service exposure ${exposure:-unknown}, not under 5.0"
done

# Whether this build has the sanitizers in: as configured, or, for a cache
# that does not say, as the programs link them.
sanitizers=$(sed -n 's/^MIRELANE_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ -z $sanitizers ]]; then
    for program in "${!signing[@]}"; do
        linked=$(readelf -d "$tree$program" 2>/dev/null | sed -n 's/.*Shared library: \[lib\([at]san\|ubsan\)\.so.*/\1/p' | sort -u | tr '\n' ',')
        if [[ -n $linked ]]; then sanitizers=${linked%,}; fi
    done
fi

# The programs: hardened as Debian builds them (bindnow, relro, fortified
# calls: lintian's hardening tags below) and holding no folder of this build
# (a build of the same commit elsewhere gives the same files).
# (Paths of the tree's sources, however a compiler was given them: a
# compiler cache passes them relative to the build.)
# A sanitizer's runtime names the build's folders and its report the source
# file of what it reports: a sanitizer build's programs carry both, and
# neither check holds there.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
for program in "${!signing[@]}"; do
    [[ -n $sanitizers ]] && continue
    for folder in "$source_dir" "$(realpath "$build")"; do
        [[ -n $folder ]] && grep -qF "$folder" "$tree$program" &&
            fail "$program holds the folder $folder: $(grep -aoF "$folder" "$tree$program" | head -1)…"
    done
    sources=$(grep -aoE '[[:alnum:]_./-]*src/(Mirelane|mirelaned|Siftwall|Execwarden)[[:alnum:]_/]*/[[:alnum:]_]+\.(cpp|h)' \
                  "$tree$program" | sort -u | head -3 || true)
    [[ -z $sources ]] || fail "$program holds the paths of its sources: $sources"
done
if [[ -n $sanitizers ]]; then
    echo "SKIP: the check for the build's folders in the programs, in a build with the sanitizers $sanitizers"
    echo "SKIP: the check for source paths in the programs, in a build with the sanitizers $sanitizers"
fi

# The polkit action and the desktop entry.
/usr/bin/python3 - "$tree/usr/share/polkit-1/actions/local.mirelane.mac.policy" "$tree" <<'PY' || fail "polkit action"
import sys, os, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
action = root.find("action[@id='local.mirelane.mac.administrator']")
assert action is not None, "no action local.mirelane.mac.administrator"
program = action.find("annotate[@key='org.freedesktop.policykit.exec.path']").text
assert os.access(sys.argv[2] + program, os.X_OK), program + " is not in the package"
assert action.find("defaults/allow_active").text == "auth_admin"
PY
exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$tree/usr/share/applications/mirelane.desktop")
[[ -x $tree$exec_line ]] || fail "the desktop entry runs $exec_line, which the package does not hold"

# Debian's own checks: no warning, no hardening tag (allowed: the three
# units without an init.d script, as systemd alone runs them).
if command -v lintian >/dev/null; then
    lintian --fail-on warning --display-info --suppress-tags package-supports-alternative-init-but-no-init.d-script \
        "$deb" >"$work/lintian" 2>&1 || fail "lintian: $(grep -v '^running with root' "$work/lintian")"
    grep -v '^running with root' "$work/lintian" || true
    # A sanitizer build cannot be fortified (the sanitizers replace the
    # checked calls, and _FORTIFY_SOURCE is left out for them): that one tag
    # is not looked for there; every other hardening tag still fails.
    hardening=$(grep 'hardening-' "$work/lintian" || true)
    if [[ -n $sanitizers ]]; then
        echo "SKIP: the fortify check in a build with the sanitizers $sanitizers"
        hardening=$(grep -v 'hardening-no-fortify-functions' <<<"$hardening" || true)
    fi
    [[ -z $hardening ]] || fail "lintian's hardening tags: $hardening"
else
    fail "lintian is not installed (scripts/bootstrap installs it)"
fi

# The package's life under dpkg, with systemd scripted.
bash "$(dirname "$0")/package_life.sh" "$deb" || { status=$?; ((status == 77)) || fail "the package's life"; }

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the package holds what it should"
