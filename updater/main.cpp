// The updater: replaces the launcher's program file with the package named on its command
// line, then starts the new program. See UpdaterArguments for the command line.
#include "Updater.h"
#include "UpdaterArguments.h"
#include "UpdaterTexts.h"
#include "UpdaterWindow.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Nothing else is safe in a handler; a full pipe already holds a wake-up.
    (void)!::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);
    // A file size limit makes the write fail (and the update with it) instead of ending us.
    std::signal(SIGXFSZ, SIG_IGN);

    UpdaterArguments arguments;
    QString why;
    const bool valid = UpdaterArguments::parse(app.arguments().mid(1), &arguments, &why);
    const UpdaterTexts texts = UpdaterTexts::forLanguage(arguments.language);

    Updater updater(arguments, texts);
    UpdaterWindow window(&updater, texts.title);

    // Asked to end (logout, kill): cancelled as by closing the window, so that the scratch folder
    // goes and the program is left whole.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&updater] {
            updater.cancel();
            QApplication::exit(1);
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &action, nullptr);
    }

    int result = 1;
    QObject::connect(&updater, &Updater::finished, &app, [&](bool ok) {
        result = ok ? 0 : 1;
        // Done: nothing more to show. A failure stays on screen until the window is closed.
        if (ok)
            QTimer::singleShot(0, &app, [] { QApplication::exit(0); });
    });
    // A failure whose window was closed already: the updater ends with its work.
    QObject::connect(&updater, &Updater::ended, &app, [&window] {
        if (window.isHidden())
            QApplication::quit();
    });
    window.show();
    if (valid) {
        QTimer::singleShot(0, &updater, &Updater::start);
    } else {
        updater.refuse(why);
    }
    const int loop = app.exec();
    return loop != 0 ? loop : result;
}
