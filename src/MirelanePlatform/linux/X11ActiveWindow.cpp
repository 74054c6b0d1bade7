#include "MirelanePlatform/linux/X11ActiveWindow.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace mirelane {

namespace {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

std::optional<xcb_atom_t> atom(xcb_connection_t* c, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
    return reply->atom;
}

}  // namespace

std::optional<std::string> x11ActiveWindowClass(const char* display) {
    Connection conn;
    int screenNumber = 0;
    conn.c = xcb_connect(display, &screenNumber);
    if (!conn.c || xcb_connection_has_error(conn.c)) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(conn.c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::nullopt;
    const xcb_window_t root = screens.data->root;

    const auto active = atom(conn.c, "_NET_ACTIVE_WINDOW");
    if (!active) return std::nullopt;
    Reply<xcb_get_property_reply_t> activeReply(xcb_get_property_reply(
        conn.c, xcb_get_property(conn.c, 0, root, *active, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!activeReply || activeReply->type != XCB_ATOM_WINDOW || activeReply->format != 32 ||
        xcb_get_property_value_length(activeReply.get()) < 4)
        return std::nullopt;
    xcb_window_t window = 0;
    std::memcpy(&window, xcb_get_property_value(activeReply.get()), sizeof window);
    if (window == XCB_WINDOW_NONE) return std::nullopt;

    // WM_CLASS: the instance name and the class name, each ending in NUL.
    Reply<xcb_get_property_reply_t> classReply(xcb_get_property_reply(
        conn.c, xcb_get_property(conn.c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!classReply || classReply->format != 8) return std::nullopt;
    const int length = xcb_get_property_value_length(classReply.get());
    if (length <= 0) return std::nullopt;
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(classReply.get())),
                                 static_cast<std::size_t>(length));
    const auto endOfInstance = value.find('\0');
    if (endOfInstance == std::string_view::npos) return std::nullopt;
    std::string_view cls = value.substr(endOfInstance + 1);
    if (const auto end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
    if (cls.empty()) return std::nullopt;
    return std::string(cls);
}

}  // namespace mirelane
