// The updater: replaces the launcher's program file with the package named on its command
// line, then starts the new program. See UpdaterArguments for the command line.
#include "Updater.h"
#include "UpdaterArguments.h"
#include "UpdaterTexts.h"
#include "UpdaterWindow.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);

    UpdaterArguments arguments;
    QString why;
    const bool valid = UpdaterArguments::parse(app.arguments().mid(1), &arguments, &why);
    const UpdaterTexts texts = UpdaterTexts::forLanguage(arguments.language);

    Updater updater(arguments, texts);
    UpdaterWindow window(&updater, texts.title);
    int result = 1;
    QObject::connect(&updater, &Updater::finished, &app, [&](bool ok) {
        result = ok ? 0 : 1;
        // Done: nothing more to show. A failure stays on screen until the window is closed.
        if (ok)
            QTimer::singleShot(0, &app, [] { QApplication::exit(0); });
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
