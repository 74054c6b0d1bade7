#include "MirelanePlatform/linux/X11ActiveWindow.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "MirelanePlatform/linux/X11Authority.h"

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

// WM_CLASS: the instance name and the class name, each ending in NUL.
std::optional<std::string> windowClass(xcb_connection_t* c, xcb_window_t window) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!reply || reply->format != 8) return std::nullopt;
    const int length = xcb_get_property_value_length(reply.get());
    if (length <= 0) return std::nullopt;
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                 static_cast<std::size_t>(length));
    const auto endOfInstance = value.find('\0');
    if (endOfInstance == std::string_view::npos) return std::nullopt;
    std::string_view cls = value.substr(endOfInstance + 1);
    if (const auto end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
    if (cls.empty()) return std::nullopt;
    return std::string(cls);
}

std::optional<pid_t> declaredPid(xcb_connection_t* c, xcb_window_t window) {
    const auto wmPid = atom(c, "_NET_WM_PID");
    if (!wmPid) return std::nullopt;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, *wmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    std::uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
    if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The pid of the client that owns `window`, from the server (X-Resource 1.2).
std::optional<pid_t> serverPid(xcb_connection_t* c, xcb_window_t window) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (!extension || !extension->present) return std::nullopt;
    Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    if (!version || (version->server_major == 1 && version->server_minor < 2) || version->server_major < 1)
        return std::nullopt;
    xcb_res_client_id_spec_t clientId{};
    clientId.client = window;  // any resource of the client names the client
    clientId.mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID;
    Reply<xcb_res_query_client_ids_reply_t> ids(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &clientId), nullptr));
    if (!ids) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        // The value begins with the client id it answers for.
        const auto* answered = reinterpret_cast<const xcb_res_client_id_spec_t*>(it.data);
        if (!(answered->mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
        if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
        const std::uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
        if (pid == 0 || pid > 0x7fffffffu) continue;
        return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<X11ActiveWindow> x11ActiveWindow(const char* display) { return x11ActiveWindow(display, nullptr, nullptr); }

std::optional<X11ActiveWindow> x11ActiveWindow(const char* display, const X11Cookie* cookie, bool* reached) {
    if (reached) *reached = false;
    Connection conn;
    int screenNumber = 0;
    if (cookie) {
        xcb_auth_info_t auth{};
        std::string name = cookie->name;
        std::string data = cookie->data;
        auth.namelen = static_cast<int>(name.size());
        auth.name = name.data();
        auth.datalen = static_cast<int>(data.size());
        auth.data = data.data();
        conn.c = xcb_connect_to_display_with_auth_info(display, &auth, &screenNumber);
    } else {
        conn.c = xcb_connect(display, &screenNumber);
    }
    if (!conn.c || xcb_connection_has_error(conn.c)) return std::nullopt;
    if (reached) *reached = true;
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

    X11ActiveWindow out;
    out.serverPid = serverPid(conn.c, window);
    out.declaredPid = declaredPid(conn.c, window);
    out.windowClass = windowClass(conn.c, window);
    return out;
}

std::optional<std::string> x11ActiveWindowClass(const char* display) {
    auto window = x11ActiveWindow(display);
    if (!window) return std::nullopt;
    return window->windowClass;
}

}  // namespace mirelane
