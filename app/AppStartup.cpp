/*
 * Brings the program up in a fixed order and runs it until the event loop ends. The start screen
 * gives the UI scale, the scale shapes the style sheet, and the language is settled before the
 * lock is tried, so a refusal box can already use it. A start that fails to get the lock shows
 * that box and ends without building a main window.
 */
#include "AppStartup.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "LibraryWarmUp.h"
#include "MainWindow.h"
#include "PrivateFolder.h"
#include "StartupTimeline.h"
#include "UiScale.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>

#include <memory>

// With saved 2, two screens and primary 0 the result is 1. With no screens the loop finds nothing
// and primaryIndex comes back unchanged, even when it is -1, so the caller must allow for an index
// outside the list.
int startScreenIndex(int saved, int count, int primaryIndex)
{
    if (saved >= 0 && saved < count)
        return saved;
    for (int i = 0; i < count; ++i) {
        if (i != primaryIndex)
            return i;
    }
    return primaryIndex;
}

int languageForLocale(int qlocaleLanguage)
{
    switch (qlocaleLanguage) {
    case QLocale::Chinese:
        return 2;
    case QLocale::Spanish:
        return 3;
    default:
        return 1;
    }
}

QString loadScaledStyleSheet(float s)
{
    QFile file(QStringLiteral(":/Images/MainStyle.qss"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    // Bytes from the first NUL on are dropped; without one, indexOf gives -1 and the sheet is kept
    // whole.
    if (nul >= 0)
        bytes.truncate(nul);
    return scaleStyleSheet(QString::fromLatin1(bytes), s);
}

QPair<QString, QString> startupRefusal(const QString &folderError, int languageId)
{
    const bool chinese = languageId == 2;
    const QString title = chinese ? QStringLiteral("提示") : QStringLiteral("Tip");
    // The reason alone picks the text: a refused folder has to come with a non-empty one, or the
    // box would speak of a running instance.
    if (folderError.isEmpty())
        return {title, chinese ? QStringLiteral("应用运行中，请勿重复打开!") : QStringLiteral("Program has been running!")};
    return {title, (chinese ? QStringLiteral("无法使用程序的私有文件夹：") : QStringLiteral("The program's private folder cannot be used: "))
                       + folderError};
}

int qMain(int argc, char *argv[])
{
    StartupTimeline::start();
    QApplication app(argc, argv);
    const LibraryWarmUp warmUp;
    StartupTimeline::mark("application");

    AppSettings screenSettings(QStringLiteral("setting"));
    const int savedScreen = screenSettings.value(QStringLiteral("lastScreenIndex"), 0).toInt();

    const QList<QScreen *> screens = QGuiApplication::screens();
    const int index = startScreenIndex(savedScreen, screens.size(),
                                       screens.indexOf(QGuiApplication::primaryScreen()));
    // value() accepts -1 or an index past the end and falls back to the primary screen; if that is
    // null too, g_uiScale keeps its earlier value.
    if (QScreen *screen = screens.value(index, QGuiApplication::primaryScreen())) {
        const QRect area = screen->availableGeometry();
        g_uiScale = computeUiScale(screen->logicalDotsPerInch(), area.width(), area.height());
    }

    StartupTimeline::mark("screen and scale");

    const QString sheet = loadScaledStyleSheet(g_uiScale);
    if (!sheet.isEmpty())
        app.setStyleSheet(sheet);
    StartupTimeline::mark("style sheet");

    SetLanguage::instance();
    AppSettings languageSettings(QStringLiteral("setting"));
    if (languageSettings.contains(QStringLiteral("langID")))
        g_languageId = languageSettings.value(QStringLiteral("langID")).toInt();
    // A saved 0, or saved text that is not a number, also gets the locale's language, because
    // toInt() gives 0 for both.
    if (g_languageId == 0)
        g_languageId = languageForLocale(QLocale().language());
    if (g_languageId != 2)
        SetLanguage::instance()->setLanguage(g_languageId);
    StartupTimeline::mark("language");

    // The lock lives in our private folder; a folder we cannot trust counts as not locked.
    QString why;
    const QString folder = platform::privateFolder(&why);
    std::unique_ptr<QLockFile> lock;
    bool locked = false;
    if (folder.isEmpty()) {
        qDebug() << "[private folder refused]" << why;
    } else {
        lock.reset(new QLockFile(QDir(folder).absoluteFilePath(QStringLiteral("Kelvo.lock"))));
        lock->setStaleLockTime(30000);
        // Waits up to 500 ms for another holder to let go; a failure leaves locked false, just as
        // a refused folder does.
        locked = lock->tryLock(500);
    }
    if (!locked) {
        // A refused folder is not another instance: say what is wrong with it.
        const QPair<QString, QString> box = startupRefusal(folder.isEmpty() ? why : QString(), g_languageId);
        QMessageBox::information(nullptr, box.first, box.second);
        return 0;
    }

    StartupTimeline::mark("single-instance lock");

    std::unique_ptr<MainWindow> window(new MainWindow(nullptr));
    StartupTimeline::mark("main window, rest");
    // Installed on the application, the filter sees key presses meant for other widgets and
    // dialogs too, not just the main window's own.
    app.installEventFilter(window.get());
    window->show();
    StartupTimeline::mark("show");
    StartupTimeline::finishAtFirstFrame(window.get());
    const int code = app.exec();

    // The lock goes only after the window has stored its geometry.
    window.reset();
    lock.reset();
    return code;
}
