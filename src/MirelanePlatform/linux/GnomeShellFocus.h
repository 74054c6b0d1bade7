#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mirelane {

// What the package's GNOME Shell extension tells of the focused window on a
// Wayland session: the shell's application id ("org.gnome.Nautilus.desktop",
// or the window's class for a window of no known application) and the
// window's process (0 when the shell cannot tell).
struct ShellFocus {
    std::string appId;
    pid_t pid = 0;
    bool operator==(const ShellFocus&) const = default;
};

// The extension's name, object and interface on the user's session bus.
inline constexpr std::string_view kShellFocusBusName = "local.mirelane.ShellFocus";
inline constexpr std::string_view kShellFocusObject = "/local/mirelane/ShellFocus";
inline constexpr std::string_view kShellFocusInterface = "local.mirelane.ShellFocus";

struct ShellFocusSource {
    // The user's session bus is <runtimeRoot>/<uid>/bus.
    std::filesystem::path runtimeRoot = "/run/user";
    // Only this program, run by the session's user, is believed: any of the
    // user's programs could take the extension's name on the bus.
    std::filesystem::path shell = "/usr/bin/gnome-shell";
};

// Asks the extension on `uid`'s session bus which window has the focus.
// Root connects as that user (the session bus lets in its own user only),
// on the calling thread alone. Nothing when the bus, the extension or a
// focused window is missing, when the name's owner is not the shell, or when
// no answer comes within two seconds.
std::optional<ShellFocus> gnomeShellFocus(uid_t uid, const ShellFocusSource& source = {});

}  // namespace mirelane
