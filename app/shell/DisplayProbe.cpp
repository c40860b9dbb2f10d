/*
 * Works out, in one line of text, why the display named by the environment cannot be used. The
 * entry point at the end reads the variables and picks the X check, the Wayland check or both;
 * each check first tries the display's local socket, and the X check then opens a real connection
 * to separate a refusal from a missing screen. The connections are opened only to learn their
 * outcome and are closed at once, so nothing is kept between calls.
 */
#include "app/shell/DisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/Log.h"

namespace {

// Unset and empty both come back as "", so callers need only empty(); a null from getenv must not
// reach the std::string constructor.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Connects to a local socket (with `abstract`, in the abstract namespace
// where X servers also listen); the errno of the failure, or 0.
int connectLocal(const std::string& path, bool abstract) {
    // Zeroed, so the byte skipped for an abstract name is already the leading NUL that marks one,
    // and a file path is followed by its terminator.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // The strict bound leaves room for that terminator.
    if (path.size() + offset >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Counts exactly the bytes used, since in an abstract name trailing NULs would be part of the
    // name: for /tmp/.X11-unix/X0 that is the family field, 1 and 17.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
    close(fd);
    return result;
}

std::string xProblem(const std::string& name) {
    char* host = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(name.c_str(), &host, &number, &screen))
        return platform::format("'%s' (DISPLAY) is not a display name such as :0", name.c_str());
    const std::string hostName = host ? host : "";
    // xcb_parse_display allocates the host, and the caller frees it.
    std::free(host);
    const std::string prefix = platform::format("cannot open the display %s (DISPLAY): ", name.c_str());
    const bool local = hostName.empty() || hostName == "unix";
    if (local) {
        const std::string path = platform::format("/tmp/.X11-unix/X%d", number);
        // One listening socket is enough to go on; when both fail, the error told is the file
        // socket's.
        if (connectLocal(path, true) != 0) {
            if (const int error = connectLocal(path, false))
                return prefix +
                       platform::format("no X server listens there (%s: %s)", path.c_str(), std::strerror(error));
        }
    }
    // Something listens: whether it lets this program in (the X library
    // reads the authorization cookie from XAUTHORITY or ~/.Xauthority).
    int ignored = 0;
    // xcb_connect returns an object even on failure, so it is asked for its error first and then
    // always disconnected.
    xcb_connection_t* connection = xcb_connect(name.c_str(), &ignored);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
        case 0: return prefix + "the X server answers, but SDL's X11 video driver could not use it";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return prefix + platform::format("the X server has no screen %d", screen);
        case XCB_CONN_CLOSED_PARSE_ERR:
            return platform::format("'%s' (DISPLAY) is not a display name such as :0", name.c_str());
        case XCB_CONN_ERROR:
            if (local)
                return prefix +
                       "the X server refused the connection (it wants an authorization cookie: XAUTHORITY, or "
                       "~/.Xauthority, must hold the server's)";
            return prefix + platform::format("no X server answers on %s", hostName.c_str());
        default: return prefix + platform::format("the connection to the X server failed (error %d)", error);
    }
}

std::string waylandProblem(const std::string& name) {
    const std::string prefix = platform::format("cannot open the display %s (WAYLAND_DISPLAY): ", name.c_str());
    std::string path = name;
    // Needs a name that isn't empty, which displayProblem ensures. An absolute name is the socket
    // itself; wayland-0 under /run/user/1000 becomes /run/user/1000/wayland-0.
    if (path.front() != '/') {
        const std::string runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty()) return prefix + "XDG_RUNTIME_DIR, where its socket would be, is unset";
        path = runtime + "/" + name;
    }
    if (const int error = connectLocal(path, false))
        return prefix + platform::format("no compositor listens there (%s: %s)", path.c_str(), std::strerror(error));
    return prefix + "the compositor answers, but SDL's Wayland video driver could not use it";
}

}  // namespace

// Meant for after SDL has failed to open a window: a display that answers here is still reported
// as one SDL could not use.
std::string displayProblem() {
    const std::string forced = variable("SDL_VIDEODRIVER");
    if (forced == "offscreen" || forced == "dummy")
        return platform::format("SDL_VIDEODRIVER=%s asks for a video driver that shows nothing", forced.c_str());
    // SDL tries X, then Wayland: with both named, both failed.
    const std::string x = variable("DISPLAY"), wayland = variable("WAYLAND_DISPLAY");
    if (!x.empty() && !wayland.empty()) return xProblem(x) + "; " + waylandProblem(wayland);
    if (!x.empty()) return xProblem(x);
    if (!wayland.empty()) return waylandProblem(wayland);
    return "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
}
