// What the toolkit tells a Wayland compositor itself, where Qt tells it
// something else or nothing.
#include "toolkit_p.h"

#include <QGuiApplication>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qplatformwindow.h>

#include <dlfcn.h>

#include <cstdint>

namespace {

// xdg_toplevel's requests, by their number in the xdg-shell protocol.
constexpr std::uint32_t kSetMaxSize = 7, kSetMinSize = 8;

using MarshalFunction = void (*)(void* proxy, std::uint32_t opcode, ...);

// libwayland's request sender, from the copy that Qt's Wayland platform has
// loaded; nothing where none is loaded. Looked up rather than linked, so that
// the program needs no Wayland library where it never runs on Wayland.
MarshalFunction Marshal() {
    static const MarshalFunction marshal = [] {
        void* library = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
        return library != nullptr ? reinterpret_cast<MarshalFunction>(dlsym(library, "wl_proxy_marshal")) : nullptr;
    }();
    return marshal;
}

}  // namespace

namespace toolkit {

bool OnWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

bool SetWaylandFixedSize(QWindow* window, QSize clientSize) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (window == nullptr || window->handle() == nullptr || native == nullptr || !OnWayland())
        return false;
    void* toplevel = native->nativeResourceForWindow(QByteArrayLiteral("xdg_toplevel"), window);
    const MarshalFunction marshal = Marshal();
    if (toplevel == nullptr || marshal == nullptr)
        return false;
    // In the protocol's units, which are Qt's native pixels: the client size
    // times Qt's own scale factor (QT_SCALE_FACTOR; the compositor's buffer
    // scale is not in it), and the frame in native pixels already.
    const QPlatformWindow* platform = window->handle();
    const qreal factor = window->devicePixelRatio() / platform->devicePixelRatio();
    const QSize size = (QSizeF(clientSize) * factor).toSize().grownBy(platform->frameMargins());
    // Double-buffered state: it holds from the window's next frame on.
    marshal(toplevel, kSetMinSize, std::int32_t(size.width()), std::int32_t(size.height()));
    marshal(toplevel, kSetMaxSize, std::int32_t(size.width()), std::int32_t(size.height()));
    return true;
}

}  // namespace toolkit
