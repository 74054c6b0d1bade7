#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace mirelane {

// The window that the window manager names in the root window's
// _NET_ACTIVE_WINDOW on the X display `display` (nothing: $DISPLAY), and who
// is behind it.
struct X11ActiveWindow {
    // The process of the client that made the window, as the X server knows
    // it from the client's connection (the X-Resource extension): no client
    // can set it. None when the server cannot tell (no extension, a client
    // from another host).
    std::optional<pid_t> serverPid;
    // The window's _NET_WM_PID, which its client sets for itself.
    std::optional<pid_t> declaredPid;
    // The second string of WM_CLASS, which its client sets for itself too.
    std::optional<std::string> windowClass;

    // The process to believe: the server's word, else the window's own.
    std::optional<pid_t> pid() const { return serverPid ? serverPid : declaredPid; }
};

struct X11Cookie;

// Nothing when the display cannot be reached or no window is active.
std::optional<X11ActiveWindow> x11ActiveWindow(const char* display = nullptr);

// The same, connecting with `cookie` instead of the caller's own X
// authority (a root daemon that reads a session's display). `reached` tells
// whether the server let the client in.
std::optional<X11ActiveWindow> x11ActiveWindow(const char* display, const X11Cookie* cookie, bool* reached);

// The active window's class; nothing also when it has none.
std::optional<std::string> x11ActiveWindowClass(const char* display = nullptr);

}  // namespace mirelane
