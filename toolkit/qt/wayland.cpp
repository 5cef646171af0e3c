// What the toolkit tells a Wayland compositor itself, where Qt tells it
// something else or nothing.
#include "toolkit_p.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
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

// Every window that Qt holds to one size (a dialog-style form, a message box)
// on Wayland. Qt 6.4 tells the compositor its size limits without the frame it
// draws, and draws minimize and maximize buttons on every window whatever its
// flags and limits; a compositor may also maximize or fill the screen with any
// window by its own bindings. A maximized configure binds the window's next
// frame to the size it names, and a compositor that checks (weston) ends the
// connection, and with it the program, when that frame comes at the window's
// own size, which is what Qt holds a window of fixed limits to. So, once the
// window is shown, its limits are the compositor's alone (its own bindings
// and menus may keep to them) and Qt is given none: the window takes the size
// it is given while maximized or full screen, draws one frame at it, which is
// what the protocol asks, and then asks to be restored; in the normal state it
// returns to its own size at once, whatever size a configure suggested.
class FixedSizeKeeper : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (!object->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(object);
        if (!w->isWindow())
            return false;
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::LayoutRequest:
                // After the widget's own handling (a message box fixes its
                // size there) and, once shown, the compositor's window made.
                QTimer::singleShot(0, w, [w] { Take(w); });
                break;
            case QEvent::WindowStateChange:
                if (!Kept(w).isValid())
                    break;
                if (w->windowState() & kFilling)
                    w->setProperty(kRestore, true);
                else
                    toolkit::SetWaylandFixedSize(w->windowHandle(),
                                                 Kept(w));  // the frame may differ (full screen has none)
                break;
            case QEvent::Paint:
                if (!w->property(kRestore).toBool())
                    break;
                w->setProperty(kRestore, false);
                // Once this frame has gone to the compositor: asked before it,
                // the restore would be taken for no change (the compositor still
                // shows the window in its normal state) and never answered.
                QTimer::singleShot(0, w, [w] { w->setWindowState(w->windowState() & ~kFilling); });
                break;
            case QEvent::Resize:
                if (Kept(w).isValid() && w->size() != Kept(w) && !(w->windowState() & kFilling))
                    w->resize(Kept(w));
                break;
            default:
                break;
        }
        return false;
    }

private:
    static constexpr Qt::WindowStates kFilling = Qt::WindowMaximized | Qt::WindowFullScreen;
    static constexpr const char* kFixed = "toolkitWaylandFixedSize";  // QSize, the client area
    static constexpr const char* kRestore = "toolkitWaylandRestore";  // bool: restore after the next frame

    static QSize Kept(const QWidget* w) { return w->property(kFixed).toSize(); }

    // Takes over a shown window whose limits are one size (again, where the
    // widget has set them again).
    static void Take(QWidget* w) {
        const QSize size = w->minimumSize();
        const Qt::WindowType type = w->windowType();  // popups and tooltips have no title bar to act on
        if (!w->isVisible() || (type != Qt::Window && type != Qt::Dialog) || size.isEmpty() || size != w->maximumSize())
            return;
        w->setProperty(kFixed, size);
        w->setMinimumSize(0, 0);
        w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        toolkit::SetWaylandFixedSize(w->windowHandle(), size);
    }
};

}  // namespace

namespace toolkit {

void KeepFixedSizesOnWayland() {
    if (QApplication::instance() != nullptr && OnWayland())
        QApplication::instance()->installEventFilter(new FixedSizeKeeper(QApplication::instance()));
}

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
