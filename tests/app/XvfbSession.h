#pragma once

#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>

#include <memory>

// A private Xvfb server for one test (1920x1080x24 at 96 DPI) and the few X calls the tests
// need: find a process's viewable top-level window, ask it to close, grab the screen.
class XvfbSession
{
public:
    XvfbSession();
    ~XvfbSession();

    // Starts the server; false when Xvfb is missing or does not come up.
    bool start();
    QString display() const { return m_display; }

    // Viewable top-level window of process pid titled title (empty: any title); 0 if none.
    unsigned long findWindow(qint64 pid, const QString &title = QString()) const;
    // Title (_NET_WM_NAME) of a window.
    QString windowTitle(unsigned long window) const;
    // WM_DELETE_WINDOW to the window, as a window manager's close button sends it.
    void requestClose(unsigned long window) const;
    QImage grabScreen() const;
    // Position and size of a window on the screen.
    QRect geometry(unsigned long window) const;
    // A real left click at (x, y) inside the window, through the XTEST extension.
    void click(unsigned long window, int x, int y) const;
    // Every viewable top-level window of process pid (its pop-up menus included).
    QList<unsigned long> windowsOf(qint64 pid) const;
    // There is no window manager: from this call on, the requests to iconify a window that
    // clients send to the root window are noted, and iconifyRequested() tells of one.
    void watchIconifyRequests() const;
    bool iconifyRequested(unsigned long window, int timeoutMs) const;
    // Every viewable top-level window of any process.
    QList<unsigned long> allWindows() const;
    // The _NET_WM_PID of a window; 0 if it has none.
    qint64 windowPid(unsigned long window) const;
    // Whether some client owns the selection name within timeoutMs.
    bool waitForSelectionOwner(const char *name, int timeoutMs) const;

private:
    QProcess m_server;
    QString m_display;
    void *m_connection = nullptr;
};
