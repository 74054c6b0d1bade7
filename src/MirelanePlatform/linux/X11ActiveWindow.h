#pragma once

#include <optional>
#include <string>

namespace mirelane {

// The window class (the second string of WM_CLASS) of the window that the
// window manager names in the root window's _NET_ACTIVE_WINDOW, on the X
// display `display` (nothing: $DISPLAY). Nothing when the display cannot be
// reached, no window is active, or the window has no class.
std::optional<std::string> x11ActiveWindowClass(const char* display = nullptr);

}  // namespace mirelane
