// Stand-in tuning application: what the launcher starts from a model's package.
//
//   kelvo_standin TITLE MODE TOKEN APPVERSION FIRMWAREVERSION   (as the launcher starts it)
//       Writes its arguments as one JSON array of texts to $KELVO_STANDIN_LOG, else to
//       "<program without .exe>.args.json" beside the program, and shows them in a window with
//       one button per application message. The model name is read from
//       "<program without .exe>.model" beside the program, else it is the program's name
//       without ".exe".
//       $KELVO_STANDIN_SCRIPT runs steps after the start, separated by ";":
//         wait:MS   send:close|upgrade|firmware|notsupported|recheck   raw:TEXT   quit
//       Each send prints one line "sent "TEXT": RESULT" to the standard output.
//   kelvo_standin --send TEXT [--title TITLE | --socket PATH] [--timeout MS]
//       Sends one message and exits: 0 answered, 1 no launcher, 2 no answer, 3 wrong answer,
//       4 refused (the socket folder is not this user's private folder: nothing sent).
#include "StandinMessage.h"
#include "StandinWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

QString withoutExe(const QString &path)
{
    return path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ? path.left(path.size() - 4) : path;
}

bool recordArguments(const QString &path, const QStringList &arguments)
{
    QJsonArray array;
    for (const QString &a : arguments)
        array.append(a);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return file.write(json) == json.size() && file.commit();
}

QString readModel(const QString &program)
{
    QFile file(withoutExe(program) + QStringLiteral(".model"));
    if (file.open(QIODevice::ReadOnly)) {
        const QString name = QString::fromUtf8(file.readAll()).trimmed();
        if (!name.isEmpty())
            return name;
    }
    return QFileInfo(withoutExe(program)).fileName();
}

int sendMode(const QStringList &args)
{
    QString text, title, socket;
    int timeoutMs = 5000;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString &key = args.at(i);
        const QString &value = args.at(i + 1);
        if (key == QLatin1String("--send"))
            text = value;
        else if (key == QLatin1String("--title"))
            title = value;
        else if (key == QLatin1String("--socket"))
            socket = value;
        else if (key == QLatin1String("--timeout"))
            timeoutMs = value.toInt();
    }
    QString detail;
    if (socket.isEmpty())
        socket = launcherSocketPath(title, &detail);
    const SendResult result = socket.isEmpty() ? SendResult::Refused
                                               : sendAppMessage(socket, text, timeoutMs, &detail);
    QTextStream(stdout) << sendResultName(result) << ' ' << detail << '\n';
    switch (result) {
    case SendResult::Answered:
        return 0;
    case SendResult::NoLauncher:
        return 1;
    case SendResult::NoAnswer:
        return 2;
    case SendResult::WrongAnswer:
        return 3;
    case SendResult::Refused:
        return 4;
    }
    return 5;
}

void runScript(StandinWindow *window, QStringList steps)
{
    while (!steps.isEmpty()) {
        const QString step = steps.takeFirst().trimmed();
        if (step.startsWith(QLatin1String("wait:"))) {
            QTimer::singleShot(step.mid(5).toInt(), window, [window, steps] { runScript(window, steps); });
            return;
        }
        if (step.startsWith(QLatin1String("send:")))
            window->send(window->messageFor(step.mid(5)));
        else if (step.startsWith(QLatin1String("raw:")))
            window->send(step.mid(4));
        else if (step == QLatin1String("quit"))
            qApp->quit();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Taken before QApplication strips the options it knows ("-style", ...).
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);

    if (!raw.isEmpty() && raw.first() == QLatin1String("--send")) {
        QCoreApplication app(argc, argv);
        return sendMode(raw);
    }

    QApplication app(argc, argv);
    const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    const QByteArray logEnv = qgetenv("KELVO_STANDIN_LOG");
    const QString log = logEnv.isEmpty() ? withoutExe(program) + QStringLiteral(".args.json")
                                         : QFile::decodeName(logEnv);
    if (!recordArguments(log, raw))
        std::fprintf(stderr, "stand-in: cannot record the arguments in %s\n", qPrintable(log));

    StandinWindow window(readModel(program), raw);
    window.show();
    const QString script = QString::fromUtf8(qgetenv("KELVO_STANDIN_SCRIPT"));
    if (!script.isEmpty())
        QTimer::singleShot(0, &window, [&window, script] { runScript(&window, script.split(QLatin1Char(';'))); });
    return app.exec();
}
