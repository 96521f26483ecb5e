// Messages of the tuning application, as the launcher's message socket hands them to the main
// window: any text, split at "__VX__" and "__", reaching every command's handling.
#include "AppGlobals.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

struct Launcher
{
    Launcher()
    {
        // Its own folders, no service and no devices: only the messages act.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath(QStringLiteral("run"))));
        qputenv("KELVO_SERVICE_URL", "https://127.0.0.1:9/");
        qputenv("KELVO_HID_SIM_DIR", QFile::encodeName(home.filePath(QStringLiteral("sim"))));
        QDir().mkpath(home.filePath(QStringLiteral("sim")));
        app.reset(new QApplication(argc, argv));
        window.reset(new MainWindow);
        window->show();
    }
    QTemporaryDir home{QStringLiteral("/tmp/kelvo-fm-XXXXXX")};
    int argc = 1;
    char name[8] = "fuzz";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<MainWindow> window;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Never destroyed (the window would outlive the application object at exit); only its
    // folder is removed then.
    static Launcher *launcher = [] {
        qInstallMessageHandler(quiet);
        auto *made = new Launcher;
        made->home.setAutoRemove(false);
        static const QString folder = made->home.path();
        std::atexit([] { QDir(folder).removeRecursively(); });
        return made;
    }();
    // The socket hands over the text up to its zero byte, decoded as UTF-8.
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const int end = bytes.indexOf('\0');
    launcher->window->HandleAppMessage(QString::fromUtf8(end < 0 ? bytes : bytes.left(end)));
    // Delayed handlers (the 500 ms prompts and re-detections) run between messages.
    QCoreApplication::processEvents();
    return 0;
}
