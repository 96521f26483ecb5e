#include "XvfbSession.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

Display *dpy(void *connection)
{
    return static_cast<Display *>(connection);
}

// Reads at most 1024 32-bit units (4096 bytes) of a property. A property that is absent or of
// another type gives an empty array, so callers test the size before they read a value.
QByteArray property(Display *display, Window window, const char *name, Atom type)
{
    const Atom atom = XInternAtom(display, name, False);
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    QByteArray result;
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actualType, &format, &count,
                           &after, &data) == Success && data) {
        // Xlib hands back format-32 items as an array of C long, not of 32-bit integers. Where
        // long has 8 bytes, one process id is 1 * 8 = 8 bytes, while a five-byte UTF-8 title
        // (format 8) is 5 * 1.
        result = QByteArray(reinterpret_cast<const char *>(data), int(count * (format == 32 ? sizeof(long) : format / 8)));
        XFree(data);
    }
    return result;
}

} // namespace

XvfbSession::XvfbSession() = default;

XvfbSession::~XvfbSession()
{
    // The connection has to go first: closing it talks to the server, and Xlib ends the process
    // when the server behind a connection has vanished.
    if (m_connection)
        XCloseDisplay(dpy(m_connection));
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(3000)) {
            m_server.kill();
            m_server.waitForFinished(3000);
        }
    }
}

bool XvfbSession::start()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return false;
    // -displayfd: the server picks a free display and writes its number on stdout.
    m_server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                          QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-dpi"),
                          QStringLiteral("96"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!m_server.waitForStarted(5000))
        return false;
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // The number may arrive in pieces, so output is collected until the newline that ends it. The
    // loop also stops after 10 s or when the server exits, and the newline test below tells
    // success from both.
    while (!out.contains('\n') && timer.elapsed() < 10000 && m_server.state() == QProcess::Running) {
        m_server.waitForReadyRead(200);
        out += m_server.readAllStandardOutput();
    }
    if (!out.contains('\n'))
        return false;
    // Output "97\n" becomes the display name ":97".
    m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    // Windows come and go while the tests look at them: an X error about a window that has
    // just gone must not end the test process (Xlib's default handler exits).
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    m_connection = XOpenDisplay(m_display.toLatin1().constData());
    return m_connection != nullptr;
}

// XQueryTree lists children from bottom to top of the stack, so with several matches the lowest
// window is returned.
unsigned long XvfbSession::findWindow(qint64 pid, const QString &title) const
{
    Display *display = dpy(m_connection);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    const Atom cardinal = XA_CARDINAL;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        // A window can disappear between the tree query and this call; the zero status then skips
        // it, just as an unmapped window is skipped.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        const QByteArray pidBytes = property(display, children[i], "_NET_WM_PID", cardinal);
        // The size test comes first because an absent property yields no bytes to read. The value
        // is read as long to match the format-32 layout that property() returns.
        if (pidBytes.size() < int(sizeof(long)) || *reinterpret_cast<const long *>(pidBytes.constData()) != pid)
            continue;
        if (title.isEmpty() || windowTitle(children[i]) == title)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

QString XvfbSession::windowTitle(unsigned long window) const
{
    Display *display = dpy(m_connection);
    // Only a property of type UTF8_STRING is accepted; a window without one yields an empty
    // string.
    return QString::fromUtf8(property(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False)));
}

void XvfbSession::requestClose(unsigned long window) const
{
    Display *display = dpy(m_connection);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSendEvent only fills Xlib's output buffer. Without the flush the request could stay there
    // while the caller waits for the program to end.
    XFlush(display);
}

QImage XvfbSession::grabScreen() const
{
    Display *display = dpy(m_connection);
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage *image = XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    if (!image)
        return QImage();
    QImage result(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
            result.setPixel(x, y, QRgb(XGetPixel(image, x, y)) | 0xff000000u);
    XDestroyImage(image);
    return result;
}

QRect XvfbSession::geometry(unsigned long window) const
{
    Display *display = dpy(m_connection);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return QRect();
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent window. Translating the window's own
    // (0, 0) to the root gives the position on the screen.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

void XvfbSession::click(unsigned long window, int x, int y) const
{
    Display *display = dpy(m_connection);
    const QRect where = geometry(window);
    // XTEST takes screen coordinates, so the window's origin is added: (1216, 16) in a window at
    // (340, 150) moves the pointer to (1556, 166). Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display, -1, where.x() + x, where.y() + y, CurrentTime);
    XFlush(display);
    // Each step is flushed before its pause, so the program gets time to handle the motion before
    // the press and the press before the release. Nothing waits for the program's reaction;
    // callers poll for it.
    QThread::msleep(50);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    QThread::msleep(50);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

QList<unsigned long> XvfbSession::windowsOf(qint64 pid) const
{
    Display *display = dpy(m_connection);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    QList<unsigned long> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        const QByteArray pidBytes = property(display, children[i], "_NET_WM_PID", XA_CARDINAL);
        if (pidBytes.size() >= int(sizeof(long)) && *reinterpret_cast<const long *>(pidBytes.constData()) == pid)
            found.append(children[i]);
    }
    if (children)
        XFree(children);
    return found;
}

void XvfbSession::watchIconifyRequests() const
{
    Display *display = dpy(m_connection);
    // Clients send the request to the root window for whoever selected structure events there.
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask | SubstructureNotifyMask);
    // Waits until the server has processed the selection and throws away the events queued so far,
    // so an earlier request cannot satisfy a later iconifyRequested().
    XSync(display, True);
}

bool XvfbSession::waitForSelectionOwner(const char *name, int timeoutMs) const
{
    Display *display = dpy(m_connection);
    const Atom selection = XInternAtom(display, name, False);
    QElapsedTimer timer;
    timer.start();
    do {
        if (XGetSelectionOwner(display, selection) != None)
            return true;
        QThread::msleep(10);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

// Needs watchIconifyRequests() before the action under test. Events that do not match are
// consumed, so a request for another window is lost to later calls. The queue is examined at least
// once, even with a timeout of 0.
bool XvfbSession::iconifyRequested(unsigned long window, int timeoutMs) const
{
    Display *display = dpy(m_connection);
    const Atom changeState = XInternAtom(display, "WM_CHANGE_STATE", False);
    QElapsedTimer timer;
    timer.start();
    do {
        // XPending tells whether an event is there without waiting; XNextEvent alone would block
        // and defeat the timeout.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == changeState
                && event.xclient.window == window && event.xclient.data.l[0] == IconicState)
                return true;
        }
        QThread::msleep(10);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

QList<unsigned long> XvfbSession::allWindows() const
{
    Display *display = dpy(m_connection);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    QList<unsigned long> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // No process id is looked at, so windows that carry no _NET_WM_PID are listed too.
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found << children[i];
    }
    if (children)
        XFree(children);
    return found;
}

qint64 XvfbSession::windowPid(unsigned long window) const
{
    const QByteArray bytes = property(dpy(m_connection), window, "_NET_WM_PID", XA_CARDINAL);
    if (bytes.size() < int(sizeof(long)))
        return 0;
    return *reinterpret_cast<const long *>(bytes.constData());
}
