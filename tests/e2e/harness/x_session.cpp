// The end-to-end harness (harness.h): the X session.
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace e2e {
namespace fs = std::filesystem;

// Windows come and go while the harness looks at them; a vanished window is
// not an error of the test.
static int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// One window property as Xlib hands it (32-bit items as longs), freed with
// it; `ok` when the read succeeded and there was data.
struct Property {
    // A property of another type than wanted still reads successfully: type then holds the real
    // type and count is 0, so `ok` alone does not prove the type. maxLongs counts 4-byte units,
    // and a longer value is cut because `after` is not looked at.
    Property(Display* d, Window w, Atom property, long maxLongs, Atom wanted) {
        unsigned long after = 0;
        ok = XGetWindowProperty(d, w, property, 0, maxLongs, False, wanted, &type, &format, &count, &after, &data) ==
                 Success &&
             data;
    }
    ~Property() {
        if (data)
            XFree(data);
    }
    // A copy would share data, and both destructors would free it.
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    bool ok = false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
};

// Builds the session in dependent steps: a private environment, then Xvfb, then the connection to
// it, and last openbox, which needs DISPLAY from the step before. A step that fails throws, with
// the server's or window manager's log in the message where there is one.
XSession::XSession(const std::string& homeDir, int width, int height, WindowManager manager) {
    m_baseEnv = CurrentEnvironment();
    // With these gone, programs started from this environment do not find the desktop, session
    // manager or message bus of whoever runs the tests.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS",
                          "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
        UnsetVar(m_baseEnv, v);
    SetVar(m_baseEnv, "HOME", homeDir);
    SetVar(m_baseEnv, "XDG_CONFIG_HOME", homeDir + "/.config");
    SetVar(m_baseEnv, "XDG_CACHE_HOME", homeDir + "/.cache");
    SetVar(m_baseEnv, "XDG_DATA_HOME", homeDir + "/.local/share");
    SetVar(m_baseEnv, "XDG_RUNTIME_DIR", homeDir + "/runtime");
    fs::create_directories(homeDir + "/runtime");
    // A runtime directory is expected to be accessible to its owner alone; replace drops whatever
    // group and other bits the umask left on the new directory.
    fs::permissions(homeDir + "/runtime", fs::perms::owner_all, fs::perm_options::replace);

    // Xvfb picks a free display number and writes it to the pipe once it accepts clients.
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    Process::Options xo;
    xo.argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
               "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
               "-nolisten", "tcp",        "-noreset",
               "-dpi",      "96"};
    xo.env = m_baseEnv;
    xo.stderrPath = homeDir + "/xvfb.log";
    // The -displayfd argument names the pipe's write end by number, so the child has to hold it
    // under that same number.
    xo.passFd = fds[1];
    try {
        m_xvfb.emplace(xo);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // Once the parent's copy of the write end is closed, an Xvfb that dies gives end of file in
    // the loop below, instead of a wait until the deadline.
    close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + WaitCeiling();
    for (;;) {
        // One deadline covers the whole number: poll gets what is left of it, not a fresh timeout
        // for every byte.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        // The newline ends the number, so "12\n" leaves "12" and the display name becomes ":12".
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    // A timeout, a failed poll and an early end of file before the first digit all come out here
    // as an empty number.
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + ReadFile(homeDir + "/xvfb.log"));
    m_displayName = ":" + number;
    SetVar(m_baseEnv, "DISPLAY", m_displayName);

    // The handler holds for the whole process, so it also covers the connection WindowWatch opens.
    // Xlib's default handler would end the process on the first request for a vanished window;
    // with this one the calls report failure through their return values.
    XSetErrorHandler(IgnoreXErrors);
    m_display = XOpenDisplay(m_displayName.c_str());
    if (!m_display)
        throw std::runtime_error("cannot open " + m_displayName);

    // The pointer starts in the middle of the screen, where dialogs come up
    // centred, and a button under it is drawn hot (Wine's are); in the corner
    // it is over nothing a test looks at.
    XTestFakeMotionEvent(m_display, -1, width - 1, height - 1, CurrentTime);
    // Waits until the server has handled the motion, so the pointer is out of the way before the
    // window manager or a test program starts.
    XSync(m_display, False);

    if (manager == WindowManager::Absent)
        return;
    Process::Options wo;
    wo.argv = {"openbox", "--sm-disable"};
    wo.env = m_baseEnv;
    wo.stderrPath = homeDir + "/openbox.log";
    m_wm.emplace(wo);

    // The window manager is ready once it has announced itself on the root window.
    Atom check = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
    // openbox gets a full waiting time of its own, whatever Xvfb used up.
    deadline = Clock::now() + WaitCeiling();
    for (;;) {
        if (Property(m_display, DefaultRootWindow(m_display), check, 1, XA_WINDOW).count == 1)
            break;
        // A window manager that has already exited ends the wait at once.
        if (Clock::now() >= deadline || !m_wm->Running())
            throw std::runtime_error("openbox did not start: " + ReadFile(homeDir + "/openbox.log"));
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// The connection goes first and the server last: Xlib ends the process when it finds its server
// gone, and openbox is also a client of that server.
XSession::~XSession() {
    if (m_display)
        XCloseDisplay(m_display);
    m_wm.reset();
    m_xvfb.reset();
}

Environment XSession::ClientEnv() const { return m_baseEnv; }

// Asking for zero items fetches no data but still reports the type, which is None when the window
// lacks the property. That is why `type` is tested here and not `ok`.
static bool HasProperty(Display* d, Window w, Atom a) { return Property(d, w, a, 0, AnyPropertyType).type != None; }

// Searches depth first for the window that carries WM_STATE, which window managers set on the
// clients they manage. A reparenting one puts the client inside a frame, so the child of the root
// is often not the client itself.
static std::optional<Window> FindClient(Display* d, Window w, Atom wmState, int depth) {
    if (HasProperty(d, w, wmState))
        return w;
    // The test comes after the property check, so windows down to five levels below the starting
    // one (depth 0) are still looked at.
    if (depth > 4)
        return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    // Fails when the window vanished since it was listed, which counts as nothing found.
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = FindClient(d, children[i], wmState, depth + 1);
    if (children)
        XFree(children);
    return found;
}

// The same queries on any connection: the session's own, or a watcher's.
static bool ViewableOn(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a))
        return false;
    return a.map_state == IsViewable;
}

static std::vector<Window> ClientWindowsOn(Display* d, bool onlyViewable) {
    // A round trip first, so that requests already sent on this connection have taken effect
    // before the tree is read.
    XSync(d, False);
    Atom wmState = XInternAtom(d, "WM_STATE", False);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return out;
    // XQueryTree lists children from the bottom of the stack to the top, and the result keeps that
    // order. Each child of the root yields at most one client.
    for (unsigned int i = 0; i < n; ++i) {
        auto c = FindClient(d, children[i], wmState, 0);
        if (!c)
            continue;
        // Viewable means that the window and all its ancestors are mapped, so a client inside an
        // unmapped frame is left out.
        if (onlyViewable && !ViewableOn(d, *c))
            continue;
        out.push_back(*c);
    }
    if (children)
        XFree(children);
    return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when the first is missing or
// of another type. A window with neither gives an empty string.
static std::string NameOn(Display* d, Window w) {
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (const Property p(d, w, netName, 1024, utf8); p.ok && p.type == utf8)
        return std::string(reinterpret_cast<char*>(p.data), p.count);
    char* name = nullptr;
    std::string result;
    if (XFetchName(d, w, &name) && name) {
        result = name;
        XFree(name);
    }
    return result;
}

std::vector<Window> XSession::ClientWindows(bool onlyViewable) { return ClientWindowsOn(m_display, onlyViewable); }

std::string XSession::WindowName(Window w) { return NameOn(m_display, w); }

bool XSession::Viewable(Window w) { return ViewableOn(m_display, w); }

// A missing hint and a hint that names window 0 both count as having no owner.
std::optional<Window> XSession::TransientFor(Window w) {
    Window owner = 0;
    if (!XGetTransientForHint(m_display, w, &owner) || owner == 0)
        return std::nullopt;
    return owner;
}

// For a destroyed window the server answers with an error, which IgnoreXErrors swallows, and the
// call returns 0.
bool XSession::Exists(Window w) {
    XWindowAttributes a;
    XSync(m_display, False);
    return XGetWindowAttributes(m_display, w, &a) != 0;
}

// Looks before it checks the time, so even a zero timeout gets one full pass. `match` sees
// viewable clients only, and with several matches the lowest in the stack is returned.
std::optional<Window> XSession::WaitForWindow(const std::function<bool(Window)>& match, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        for (Window w : ClientWindows(true))
            if (match(w))
                return w;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// The whole title has to be equal; a part of it does not match.
std::optional<Window> XSession::WaitForName(const std::string& name, milliseconds timeout) {
    return WaitForWindow([&](Window w) { return WindowName(w) == name; }, timeout);
}

// Unmapped counts as gone too: a program that merely hides its window satisfies the wait.
bool XSession::WaitGone(Window w, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!Exists(w) || !Viewable(w))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Polls for the name in a thread of its own until destruction, and m_seen stays true once set. A
// window that comes and goes between two looks, about 20 ms apart, can be missed.
WindowWatch::WindowWatch(const XSession& session, const std::string& name) {
    // A separate connection keeps the thread's requests apart from the session's use of m_display.
    // It is opened here, not in the thread, so that a failure throws to the caller.
    Display* d = XOpenDisplay(session.DisplayName().c_str());
    if (!d)
        throw std::runtime_error("cannot open " + session.DisplayName());
    // The name is captured by value because the thread outlives the argument; `this` is captured
    // too, so the object must stay where it is.
    m_thread = std::thread([this, d, name] {
        while (!m_stop.load()) {
            for (Window w : ClientWindowsOn(d, true))
                if (NameOn(d, w) == name)
                    m_seen = true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        XCloseDisplay(d);
    });
}

// The thread uses the members and closes its connection itself, so it has to be joined before they
// are destroyed; that takes up to one pass and one sleep.
WindowWatch::~WindowWatch() {
    m_stop = true;
    m_thread.join();
}

WindowGeometry XSession::Geometry(Window w) {
    XSync(m_display, False);
    WindowGeometry g;
    XWindowAttributes a;
    if (!XGetWindowAttributes(m_display, w, &a))
        return g;
    Window child;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame, so the window's origin is translated to root coordinates. The size is the client's
    // own, without the frame.
    XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    return g;
}

Image XSession::Screenshot(Window w) {
    // What the screen shows in the window's rectangle: read from the root window,
    // so another window in front would show up as a difference.
    WindowGeometry g = Geometry(w);
    Image img;
    if (g.width <= 0 || g.height <= 0)
        return img;
    Window rootWin = DefaultRootWindow(m_display);
    XWindowAttributes ra;
    XGetWindowAttributes(m_display, rootWin, &ra);
    // XGetImage fails for a rectangle that reaches outside the screen, so it is clipped first. A
    // window at x = -10 with width 100 gives x0 = 0 and x1 = 90; its columns 0 to 9 stay magenta
    // and screen column 0 lands in image column 10.
    int x0 = std::max(0, g.x), y0 = std::max(0, g.y);
    int x1 = std::min(ra.width, g.x + g.width), y1 = std::min(ra.height, g.y + g.height);
    img.width = g.width;
    img.height = g.height;
    img.pixels.assign(static_cast<size_t>(g.width) * g.height, 0xFF00FF);  // off-screen: magenta
    if (x1 <= x0 || y1 <= y0)
        return img;
    XImage* xi = XGetImage(m_display, rootWin, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
    if (!xi)
        return img;
    // Counts the zero bits below a colour mask: 0xFF00 gives 8. The test for a zero mask keeps the
    // loop from running forever.
    auto shiftOf = [](unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    int rs = shiftOf(xi->red_mask), gs = shiftOf(xi->green_mask), bs = shiftOf(xi->blue_mask);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            unsigned long p = XGetPixel(xi, x - x0, y - y0);
            std::uint32_t r = (p & xi->red_mask) >> rs, gr = (p & xi->green_mask) >> gs, b = (p & xi->blue_mask) >> bs;
            img.At(x - g.x, y - g.y) = (r << 16) | (gr << 8) | b;
        }
    XDestroyImage(xi);
    return img;
}

// Two equal pictures in a row, 100 ms apart, count as settled. If the window never comes to rest,
// the latest picture is returned at the deadline, so the result can still be in motion.
Image XSession::SettledScreenshot(Window w) {
    Image last = Screenshot(w);
    const auto deadline = Clock::now() + WaitCeiling();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(100));
        Image now = Screenshot(w);
        // Sizes are compared as well as pixels, because 200x100 and 100x200 of one colour have
        // equal pixel lists. An empty picture is never taken as settled.
        if (!now.pixels.empty() && now.width == last.width && now.height == last.height && now.pixels == last.pixels)
            return now;
        last = std::move(now);
    }
    return last;
}

Image XSession::ScreenshotAll() { return Screenshot(DefaultRootWindow(m_display)); }

std::string XSession::DescribeWindows() {
    std::ostringstream out;
    for (Window w : ClientWindows(false)) {
        WindowGeometry g = Geometry(w);
        // Back to decimal right after the id, or the sizes and positions would print in
        // hexadecimal.
        out << "0x" << std::hex << w << std::dec << " \"" << WindowName(w) << "\" " << g.width << "x" << g.height
            << " at " << g.x << "," << g.y << (Viewable(w) ? " viewable" : " not viewable") << "\n";
    }
    return out.str();
}

// windowactivate is a request to the window manager and fails in a session without one;
// windowfocus then sets the input focus directly. With --sync both wait for the change to take
// effect.
void XSession::Activate(Window w) {
    auto r = Run({"xdotool", "windowactivate", "--sync", std::to_string(w)}, WaitCeiling(), m_baseEnv);
    if (r.timedOut || !r.status.CleanZero())
        Run({"xdotool", "windowfocus", "--sync", std::to_string(w)}, WaitCeiling(), m_baseEnv);
}

// The keys go to whatever has the focus, hence Activate first. Naming the window to xdotool would
// make it send synthetic events, which many programs ignore.
void XSession::Key(Window w, const std::string& keys) {
    Activate(w);
    Run({"xdotool", "key", "--delay", "20", keys}, WaitCeiling(), m_baseEnv);
}

// Code points of UTF-8 text (well-formed input assumed: it is the test's own).
static std::vector<std::uint32_t> CodePoints(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The shift leaves the payload bits of the lead byte. For C3 A9, extra is 1 and the mask
        // 0x1F, so cp starts as 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < text.size(); ++k)
            cp = (cp << 6) | (text[i + k] & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

void XSession::Type(Window w, const std::string& text) {
    Activate(w);
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // After "--" a text that begins with a dash is typed and not read as an option.
        Run({"xdotool", "type", "--delay", "2", "--", text}, WaitCeiling(), m_baseEnv);
        return;
    }
    // Letters the keyboard map lacks: xdotool maps one to a spare key, presses it
    // and restores the map at once, and the program, which reads the map again
    // only when it handles the key (late, on a busy machine), finds the key empty
    // and loses the letter. Here every such letter gets a spare key of its own,
    // all mapped before the first press and left so for the rest of the session
    // (its X server is the test's own).
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(m_display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    // The map is one flat array with perCode symbols for each key, starting at minCode. With
    // minCode 8 and perCode 7, index 1 of code 10 is entry 2 * 7 + 1 = 15.
    auto symAt = [&](int code, int index) { return map[(code - minCode) * perCode + index]; };
    std::vector<int> spares;  // empty key codes, highest first
    for (int code = maxCode; code >= minCode; --code) {
        bool empty = true;
        for (int k = 0; k < perCode && empty; ++k)
            empty = symAt(code, k) == NoSymbol;
        if (empty)
            spares.push_back(code);
    }
    struct Press {
        int code = 0;
        bool shifted = false;
    };
    std::vector<Press> presses;
    std::unordered_map<KeySym, int> added;
    for (std::uint32_t cp : CodePoints(text)) {
        // Beyond Latin-1 a keysym is the code point with 0x01000000 added, so U+20AC becomes
        // 0x010020AC. A key that carries an older keysym for the same letter does not match, and
        // the letter gets a spare key.
        KeySym sym = cp < 0x100 ? cp : (0x01000000 | cp);  // Latin-1 keysyms are their code points
        Press p;
        // Looks at the first two symbols of a key, plain and with Shift. Code 0 can mean "not
        // found" because X key codes start at 8.
        for (int c = minCode; c <= maxCode && !p.code; ++c) {
            if (perCode > 0 && symAt(c, 0) == sym)
                p.code = c;
            else if (perCode > 1 && symAt(c, 1) == sym)
                p.code = c, p.shifted = true;
        }
        if (!p.code) {
            // `map` was read before the changes and does not show the new keys, so a letter that
            // occurs twice is found here and does not use up a second spare.
            auto it = added.find(sym);
            if (it != added.end()) {
                p.code = it->second;
            } else if (!spares.empty()) {
                p.code = spares.back();
                spares.pop_back();
                // The same symbol in both positions gives the letter with or without Shift.
                KeySym syms[2] = {sym, sym};
                XChangeKeyboardMapping(m_display, p.code, 2, syms, 1);
                added[sym] = p.code;
            }
        }
        if (p.code)
            presses.push_back(p);
    }
    XFree(map);
    // The server has taken in all the new mappings before the first key goes down.
    XSync(m_display, False);
    KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
    for (const Press& p : presses) {
        if (p.shifted)
            XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m_display, static_cast<KeyCode>(p.code), True, CurrentTime);
        XTestFakeKeyEvent(m_display, static_cast<KeyCode>(p.code), False, CurrentTime);
        if (p.shifted)
            XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
        // Key by key, in step with the server, with a short pause for the program to keep up.
        XSync(m_display, False);
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Asks the window manager to close the window, so it needs one running. It returns once the
// request is sent; whether the window went is for WaitGone to tell.
void XSession::Close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager: a direct user action
    // The message goes to the root window with these two masks because that is where a window
    // manager listens; e.xclient.window says which window is meant.
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(m_display);
}

void XSession::Maximize(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    // Both directions travel in one message, so the window manager can handle them as a single
    // change.
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 2;
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(m_display);
}

void XSession::Resize(Window w, int width, int height) {
    // _NET_MOVERESIZE_WINDOW from a pager: width and height only.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_display, "_NET_MOVERESIZE_WINDOW", False);
    e.xclient.format = 32;
    // Bits 10 and 11 mark width and height as present, and the 2 at bit 12 names a pager as the
    // source: 0x2C00 in all. The bits for x and y are clear, so the zeros in l[1] and l[2] do not
    // move the window.
    e.xclient.data.l[0] = (1 << 10) | (1 << 11) | (2 << 12);
    e.xclient.data.l[3] = width;
    e.xclient.data.l[4] = height;
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(m_display);
}

std::vector<std::string> XSession::AllowedActions(Window w) {
    std::vector<std::string> out;
    const Property p(m_display, w, XInternAtom(m_display, "_NET_WM_ALLOWED_ACTIONS", False), 64, XA_ATOM);
    if (p.ok) {
        // Xlib delivers 32-bit items as longs, and Atom is an unsigned long, so the items can be
        // read in place.
        auto* atoms = reinterpret_cast<Atom*>(p.data);
        for (unsigned long i = 0; i < p.count; ++i) {
            char* name = XGetAtomName(m_display, atoms[i]);
            if (name) {
                out.emplace_back(name);
                XFree(name);
            }
        }
    }
    return out;
}

std::vector<XSession::IconImage> XSession::Icons(Window w) {
    std::vector<IconImage> out;
    // Up to 16 MB of 32-bit items: far above any icon set.
    const Property p(m_display, w, XInternAtom(m_display, "_NET_WM_ICON", False), 1L << 22, XA_CARDINAL);
    if (p.ok && p.format == 32) {
        // Xlib hands 32-bit items as longs: width, height, then the pixels, image after image.
        auto* v = reinterpret_cast<unsigned long*>(p.data);
        const unsigned long count = p.count;
        unsigned long i = 0;
        while (i + 2 <= count) {
            IconImage image;
            image.width = static_cast<int>(v[i]);
            image.height = static_cast<int>(v[i + 1]);
            const unsigned long pixels = static_cast<unsigned long>(image.width) * image.height;
            // A size that is not positive, or pixels that run past the data, ends the reading; the
            // images before it are kept. A 16x16 image takes 2 + 256 items, so the next one starts
            // 258 further on.
            if (image.width <= 0 || image.height <= 0 || i + 2 + pixels > count)
                break;
            for (unsigned long p = 0; p < pixels; ++p)
                image.argb.push_back(static_cast<std::uint32_t>(v[i + 2 + p]));
            out.push_back(std::move(image));
            i += 2 + pixels;
        }
    }
    return out;
}

std::string XSession::Role(Window w) {
    // Accepts any type but insists on 8-bit items, so the bytes can be taken as text; a window
    // without a role gives an empty string.
    const Property p(m_display, w, XInternAtom(m_display, "WM_WINDOW_ROLE", False), 256, AnyPropertyType);
    return p.ok && p.format == 8 ? std::string(reinterpret_cast<char*>(p.data), p.count) : std::string();
}

// The values come in the property's own order: flags, functions, decorations, input mode, status.
// Fewer than five can come back, and none when the window has no hints, so check the size before
// indexing.
std::vector<long> XSession::MotifHints(Window w) {
    std::vector<long> out;
    const Atom hints = XInternAtom(m_display, "_MOTIF_WM_HINTS", False);
    if (const Property p(m_display, w, hints, 5, hints); p.ok && p.format == 32) {
        auto* v = reinterpret_cast<long*>(p.data);
        out.assign(v, v + p.count);
    }
    return out;
}

XSession::SizeLimits XSession::SizeHints(Window w) {
    SizeLimits out;
    XSizeHints h{};
    long supplied = 0;
    if (!XGetWMNormalHints(m_display, w, &h, &supplied))
        return out;
    // The flags say which limits the program really set. Without PMinSize or PMaxSize the matching
    // numbers mean nothing, so read hasMin and hasMax first.
    out.hasMin = h.flags & PMinSize;
    out.hasMax = h.flags & PMaxSize;
    out.minWidth = h.min_width;
    out.minHeight = h.min_height;
    out.maxWidth = h.max_width;
    out.maxHeight = h.max_height;
    return out;
}

}  // namespace e2e
