#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempRoot.h"

namespace mirelane::testing {

// A stand-in for systemctl: a shell script in a temporary folder that
// records each call's arguments (one line per call) and answers as systemd
// would for the units it is told about. "show" prints the unit's state
// (LoadState=not-found for a unit it does not know), and with --property
// only the properties asked, as systemd does; "enable --now" and
// "disable --now" change that state as systemd would (a failed unit
// starts only after "reset-failed", as one past its start limit does);
// `failWith` makes
// every call of one verb fail with a message on standard error (polkit's
// refusal, a machine not booted with systemd).
class ScriptedSystemctl {
public:
    ScriptedSystemctl() {
        overwriteFile(path(), R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >>"$dir/calls"
verb=$1
for unit; do :; done
if [ -f "$dir/fail-$verb" ]; then cat "$dir/fail-$verb" >&2; exit 1; fi
case "$verb" in
show)
    # As systemd prints it: with --property, only the properties asked,
    # in its own order (not the order asked), one Key=value line each.
    if [ -f "$dir/unit-$unit" ]; then all=$(cat "$dir/unit-$unit"); else all=$(printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\nEnvironment=\n'); fi
    wanted=
    for a; do case "$a" in --property=*) wanted="$wanted,${a#--property=}" ;; esac; done
    if [ -z "$wanted" ]; then printf '%s\n' "$all"; else
        printf '%s\n' "$all" | while IFS= read -r line; do
            case ",$wanted," in *",${line%%=*},"*) printf '%s\n' "$line" ;; esac
        done
    fi ;;
reset-failed)
    shift
    for u; do
        [ -f "$dir/unit-$u" ] && sed -i 's/^ActiveState=failed$/ActiveState=inactive/' "$dir/unit-$u"
    done ;;
enable|disable)
    [ "$2" = "--now" ] || exit 0
    shift 2
    for u; do
        [ -f "$dir/unit-$u" ] || { echo "Unit $u does not exist." >&2; exit 5; }
        if [ "$verb" = enable ] && grep -q '^ActiveState=failed$' "$dir/unit-$u"; then
            echo "Job for $u failed. See \"systemctl status $u\": start request repeated too quickly." >&2; exit 1
        fi
        env=$(grep '^Environment=' "$dir/unit-$u")
        if [ "$verb" = enable ]; then state=enabled; active=active; else state=disabled; active=inactive; fi
        printf 'LoadState=loaded\nActiveState=%s\nUnitFileState=%s\n%s\n' "$active" "$state" "$env" >"$dir/unit-$u"
    done ;;
esac
exit 0
)");
        ::chmod(path().c_str(), 0755);
    }

    std::string path() const { return (dir_.path() / "systemctl").string(); }

    // The unit as systemd knows it.
    void setUnit(const std::string& unit, const std::string& fileState, const std::string& activeState,
                 const std::string& environment = "") {
        overwriteFile(dir_.path() / ("unit-" + unit), "LoadState=loaded\nActiveState=" + activeState +
                                                         "\nUnitFileState=" + fileState +
                                                         "\nEnvironment=" + environment + "\n");
    }
    void failWith(const std::string& verb, const std::string& message) {
        overwriteFile(dir_.path() / ("fail-" + verb), message + "\n");
    }
    // The calls so far, one argument line each.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::error_code ec;
        if (!std::filesystem::exists(dir_.path() / "calls", ec)) return lines;
        const std::string text = fileContents(dir_.path() / "calls");
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return lines;
    }

private:
    TempDir dir_;
};

}  // namespace mirelane::testing
