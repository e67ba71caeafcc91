#include "foreground/desktop_x11.h"

#include "platform/x11_connection.h"
#include "platform/x11_errors.h"
#include "platform/x11_keys.h"

#include <QFile>
#include <QFileInfo>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace pelmar::dictation {
namespace {

// The calling thread's own connection, opened on first use and closed when the thread ends.
// A paste polls the keyboard every 10 ms; one connection per thread keeps that cheap.
class Connection {
public:
    Connection() : m_display(threadDisplay()) {}
    Display* get() const { return m_display; }
    explicit operator bool() const { return m_display != nullptr; }

private:
    struct Owner {
        Display* display = nullptr;
        ~Owner()
        {
            if (display) x11::closeDisplay(display);
        }
    };
    static Display* threadDisplay()
    {
        thread_local Owner owner;
        if (!owner.display) owner.display = x11::openDisplay();
        return owner.display;
    }
    Display* m_display;
};

KeySym keysymFor(Key key)
{
    switch (key) {
    case Key::Return: return XK_Return;
    case Key::Insert: return XK_Insert;
    case Key::C: return XK_c;
    case Key::V: return XK_v;
    case Key::LeftWin: return XK_Super_L;
    case Key::RightWin: return XK_Super_R;
    case Key::LeftShift: return XK_Shift_L;
    case Key::RightShift: return XK_Shift_R;
    case Key::LeftCtrl: return XK_Control_L;
    case Key::RightCtrl: return XK_Control_R;
    case Key::LeftAlt: return XK_Alt_L;
    case Key::RightAlt: return XK_Alt_R;
    }
    return NoSymbol;
}

std::optional<unsigned long> cardinal(Display* display, Window window, const char* name, Atom type)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, True);
    if (property == None
        || XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after, &data)
               != Success) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    if (data && count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

Window activeWindow(Display* display)
{
    if (auto active = cardinal(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active) {
        return Window(*active);
    }
    // No window manager hint: the focus window, walked up to its top-level window.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    Window current = focus;
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root || parent == None) return current;
        current = parent;
    }
}

QString windowTitle(Display* display, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    if (XGetWindowProperty(display, window, netName, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success
        && data && type == utf8) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
    } else {
        XTextProperty text{};
        if (XGetWMName(display, window, &text) && text.value) {
            title = QString::fromLatin1(reinterpret_cast<const char*>(text.value), qsizetype(text.nitems));
            XFree(text.value);
        }
    }
    if (data) XFree(data);
    // At most 511 UTF-16 units, as the Windows side reads; a split pair becomes U+FFFD.
    if (title.size() > 511) title = QString::fromUtf8(title.left(511).toUtf8());
    return title;
}

std::optional<pid_t> windowProcess(Display* display, Window window)
{
    const auto pid = cardinal(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    return pid_t(*pid);
}

// The process of the client that made the window, as the server knows it from the client's
// connection (X Resource extension 1.2). Unlike _NET_WM_PID, which a sandboxed program (Flatpak,
// Firejail) fills in from its own process namespace, this is a process id of ours.
std::optional<pid_t> clientProcessOf(Display* display, Window window)
{
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XResQueryExtension(display, &event, &error) || !XResQueryVersion(display, &major, &minor)) return std::nullopt;
    if (major < 1 || (major == 1 && minor < 2)) return std::nullopt;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<pid_t> pid;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID && XResGetClientPid(&values[i]) > 0) pid = pid_t(XResGetClientPid(&values[i]));
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

QString fileText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.read(64 * 1024));
}

// The name the classifier knows the process by: a Flatpak application by its id (its process
// is often a generic helper), anything else by its executable.
std::string processNameOfPid(pid_t pid)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    std::optional<std::string> flatpak = flatpakIdFromCgroup(fileText(proc + QStringLiteral("cgroup")).toStdString());
    if (!flatpak) flatpak = flatpakIdFromInfo(fileText(proc + QStringLiteral("root/.flatpak-info")).toStdString());
    if (flatpak) {
        if (const std::optional<std::string> known = processNameForFlatpak(*flatpak)) return *known;
    }
    return processNameFromImage(QFileInfo(proc + QStringLiteral("exe")).symLinkTarget().toStdString());
}

}  // namespace

void X11Desktop::sendKeys(const std::vector<KeyStroke>& strokes)
{
    Connection connection;
    if (!connection || strokes.empty()) return;
    Display* display = connection.get();
    // Nobody else's requests run between our key events.
    XTestGrabControl(display, True);
    XGrabServer(display);
    for (const KeyStroke& stroke : strokes) {
        const KeyCode code = XKeysymToKeycode(display, keysymFor(stroke.key));
        if (code == 0) continue;
        m_injected.note(code, stroke.down);
        XTestFakeKeyEvent(display, code, stroke.down ? True : False, CurrentTime);
    }
    XUngrabServer(display);
    XSync(display, False);
}

std::vector<Key> X11Desktop::modifiersDown()
{
    Connection connection;
    if (!connection) return {};
    // Every key that carries a watched modifier counts, not only the first one found for it.
    const std::vector<unsigned long> held = x11::heldKeySymbols(connection.get());
    std::vector<Key> down;
    for (Key modifier : kWatchedModifiers) {
        if (std::find(held.begin(), held.end(), keysymFor(modifier)) != held.end()) down.push_back(modifier);
    }
    return down;
}

std::string x11ClientProcessName(_XDisplay* display, unsigned long window)
{
    const std::optional<pid_t> pid = clientProcessOf(display, Window(window));
    return pid ? processNameOfPid(*pid) : std::string();
}

std::optional<X11Client> x11ClientOf(_XDisplay* display, unsigned long window)
{
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XResQueryExtension(display, &event, &error) || !XResQueryVersion(display, &major, &minor)) return std::nullopt;
    if (major < 1 || (major == 1 && minor < 2)) return std::nullopt;
    XResClientIdSpec spec{Window(window), XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<X11Client> client;
    for (long i = 0; i < count; ++i) {
        if (!client) client = X11Client{};
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_XID) client->base = values[i].spec.client;
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID && XResGetClientPid(&values[i]) > 0) client->pid = XResGetClientPid(&values[i]);
    }
    XResClientIdsDestroy(count, values);
    if (client && client->base == 0) return std::nullopt;
    return client;
}

X11Desktop::X11Desktop(InjectedKeys& injected) : m_injected(injected) {}

X11Desktop::~X11Desktop() = default;

void X11Desktop::watchFrontChanges()
{
    m_frontWatch = x11::EventConnection::open();
    if (!m_frontWatch) return;
    Display* display = m_frontWatch->display();
    const Window root = DefaultRootWindow(display);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(display, root, PropertyChangeMask);
    m_front = cardinal(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(0);
    m_frontWatch->listen([this, display, root, active](const XEvent& event) {
        if (event.type != PropertyNotify || event.xproperty.atom != active) return;
        // A window manager may write the same window again: only a new one counts.
        const unsigned long front = cardinal(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(0);
        if (front == m_front) return;
        m_front = front;
        m_frontChanges.fetch_add(1);
    });
}

std::uint64_t X11Desktop::foregroundWindow()
{
    Connection connection;
    return connection ? std::uint64_t(activeWindow(connection.get())) : 0;
}

bool X11Desktop::foregroundIsElevated()
{
    // X11 has no barrier between the windows of one display: XTest's keys reach every window,
    // whoever owns its process (another user's, a sandbox's whose process id this side cannot
    // see). So no window is out of reach, and none is reported as elevated.
    return false;
}

ForegroundApp X11Desktop::foregroundApp()
{
    ForegroundApp unknown = classifyApp(std::string(), std::string_view());
    unknown.front = m_frontChanges.load();
    Connection connection;
    if (!connection) return unknown;
    const Window window = activeWindow(connection.get());
    if (!window) return unknown;
    const std::string title = windowTitle(connection.get(), window).toStdString();
    std::optional<pid_t> pid = clientProcessOf(connection.get(), window);
    if (!pid) pid = windowProcess(connection.get(), window);
    ForegroundApp app = classifyApp(pid ? processNameOfPid(*pid) : std::string(), title);
    if (!app.name) {
        // A process the classifier does not know (an interpreter running the program, as for
        // Guake and Terminator, or a sandbox's process id) may still name its window's program
        // in WM_CLASS: its instance, then its class.
        XClassHint hint{};
        if (XGetClassHint(connection.get(), window, &hint)) {
            const QString instance = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "").toLower();
            const QString windowClass = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "").toLower();
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            for (const QString& name : {instance, windowClass}) {
                if (name.isEmpty()) continue;
                if (ForegroundApp byClass = classifyApp(name.toStdString(), title); byClass.name) {
                    app = std::move(byClass);
                    break;
                }
            }
        }
    }
    app.process = pid && *pid > 0 ? std::uint32_t(*pid) : 0;
    app.front = m_frontChanges.load();
    return app;
}

std::uint64_t X11Desktop::nowMs()
{
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void X11Desktop::sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::optional<QRect> X11Desktop::windowGeometry(std::uint64_t window)
{
    Connection connection;
    if (!connection || !window) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(connection.get(), Window(window), &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(connection.get(), Window(window), DefaultRootWindow(connection.get()), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

}  // namespace pelmar::dictation
