#include "DisplayProbe.h"

#include <QByteArray>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QList>
#include <QString>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool PluginInstalled(const QByteArray& name)
{
    const QString file = QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                         QLatin1String("/platforms/libq") + QString::fromLatin1(name) +
                         QLatin1String(".so");
    return QFileInfo(file).isFile();
}

// An X server answers when libxcb (which Qt's X11 platform uses) connects to it, with the
// user's authorisation. libxcb is opened at run time so that the library does not link it.
bool XServerAnswers(const char* display)
{
    if (display == nullptr || display[0] == '\0')
        return false;
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr)
        return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
        void* connection = connect(display, nullptr);
        if (connection != nullptr) {
            answers = hasError(connection) == 0;
            disconnect(connection); // also frees a connection in its error state
        }
    }
    // libxcb stays loaded: Qt's platform plugin loads it again right away.
    return answers;
}

// A Wayland compositor answers when its socket accepts a connection.
bool WaylandAnswers(const char* display)
{
    if (display == nullptr || display[0] == '\0')
        return false;
    std::string path;
    if (display[0] == '/') {
        path = display;
    } else {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] == '\0')
            return false;
        path = std::string(runtime) + "/" + display;
    }
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

bool Reachable(const QByteArray& name)
{
    if (name == "offscreen" || name == "minimal")
        return PluginInstalled(name);
    if (name == "xcb")
        return PluginInstalled(name) && XServerAnswers(getenv("DISPLAY"));
    if (name.startsWith("wayland")) {
        const char* display = getenv("WAYLAND_DISPLAY");
        return PluginInstalled(name) && WaylandAnswers(display != nullptr ? display : "wayland-0");
    }
    // Platforms that take over a device or open a server of their own are not used for a dialog.
    return false;
}

} // namespace

namespace ZetDisplayProbe {

bool PlatformReachable()
{
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    QList<QByteArray> names;
    if (!chosen.isEmpty()) {
        // "name:options", and a ';'-separated list that Qt tries in order.
        for (const QByteArray& entry : chosen.split(';'))
            names.append(entry.split(':').first().trimmed());
    } else if (qgetenv("XDG_SESSION_TYPE") == "wayland") {
        names = {QByteArray("wayland")};
    } else {
        names = {QByteArray("xcb")};
    }
    for (const QByteArray& name : names) {
        if (!name.isEmpty() && Reachable(name))
            return true;
    }
    return false;
}

} // namespace ZetDisplayProbe
