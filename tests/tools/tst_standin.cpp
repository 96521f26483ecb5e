// The stand-in tuning application and the packages the local web service builds from it.
#include "LocalService.h"

#include <private/qzipreader_p.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Serves both as the title argument and as the socket's file name, so its non-ASCII brackets must
// come through the command line and a file path alike.
const QString kTitle = QStringLiteral("Kelvo（V9.9.9）");

// Program names of this test process alone: other tests of the same user may end programs
// named after their catalogues.
QString tagged(const char *text)
{
    // Only "Kelvo" followed by a space is replaced. In process 4711 "upgrade__Kelvo Amp/4" becomes
    // "upgrade__Kelvo4711 Amp/4", and text without that pair passes unchanged.
    return QString::fromUtf8(text).replace(QStringLiteral("Kelvo "),
                                           QStringLiteral("Kelvo%1 ").arg(QCoreApplication::applicationPid()));
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives the same result as an empty one, so callers must check
    // for empty where the difference matters.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray httpGet(const QString &url)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait after 10 seconds if no reply finishes. The reply is then not finished, and the
    // result is empty, as it is for an HTTP error.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->isFinished() && reply->error() == QNetworkReply::NoError ? reply->readAll()
                                                                                              : QByteArray();
    delete reply;
    return body;
}

// The catalogue's "data" member decoded: Base64, XOR mask, JSON.
QJsonObject decodeCatalogue(const QByteArray &reply, quint8 mask)
{
    QByteArray data = QByteArray::fromBase64(QJsonDocument::fromJson(reply).object().value("data").toString().toLatin1());
    // XOR undoes itself, so the mask that hid the JSON also reveals it: with 0x5A the byte 0x21
    // becomes 0x7B, an opening brace. Data that does not decode ends as an empty object, which the
    // caller notices by the missing list.
    for (char &c : data)
        c = char(quint8(c) ^ mask);
    return QJsonDocument::fromJson(data).object();
}

// A listener at the launcher's socket that records what arrives and answers as told.
class FakeLauncher : public QObject
{
public:
    explicit FakeLauncher(const QString &path, QByteArray answer = QByteArray(8, '\0'))
        : m_answer(answer)
    {
        // A socket file left by a process that crashed would make listen() fail with the address
        // in use.
        QLocalServer::removeServer(path);
        m_ok = m_server.listen(path);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = m_server.nextPendingConnection()) {
                connect(s, &QLocalSocket::readyRead, s, [this, s] {
                    // A message may arrive in several pieces, so they are joined per connection
                    // until the zero byte that ends it: "clo", then "se" and a zero, gives one
                    // text "close". The zero itself is not recorded.
                    m_pending[s] += s->readAll();
                    const int zero = m_pending[s].indexOf('\0');
                    if (zero < 0)
                        return;
                    texts << QString::fromUtf8(m_pending[s].left(zero));
                    s->write(m_answer);
                    // Bytes still waiting to be written go out before the connection closes. With
                    // an empty answer the peer sees a close and no reply at all.
                    s->disconnectFromServer();
                });
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    bool ok() const { return m_ok; }
    QStringList texts;

private:
    QLocalServer m_server;
    QByteArray m_answer;
    QHash<QLocalSocket *, QByteArray> m_pending;
    bool m_ok = false;
};

} // namespace

class TestStandin : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void packagesOfTheCatalogue();
    void recordsArguments();
    void sendsEachMessage_data();
    void sendsEachMessage();
    void sendModeResults_data();
    void sendModeResults();
    void checksTheSocketFolder_data();
    void checksTheSocketFolder();

private:
    // The program under test has to arrive at this same path from XDG_RUNTIME_DIR and the title it
    // is given; otherwise it finds no listener.
    QString socketPath() const { return m_runtime->path() + QStringLiteral("/kelvo/") + kTitle + ".msg"; }

    std::unique_ptr<QTemporaryDir> m_runtime;
    QProcessEnvironment m_env;
};

void TestStandin::init()
{
    // Runs before each test function and each data row, so no socket or changed folder carries
    // over. The short path matters because Linux limits a socket path to 108 bytes: 15 here, 7 for
    // "/kelvo/", 17 for the title in UTF-8 and 4 for ".msg" make 43.
    m_runtime.reset(new QTemporaryDir(QStringLiteral("/tmp/ksi-XXXXXX")));
    QVERIFY(m_runtime->isValid());
    QVERIFY(QDir(m_runtime->path()).mkpath("kelvo"));
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("XDG_RUNTIME_DIR", m_runtime->path());
    m_env.insert("QT_QPA_PLATFORM", "offscreen");
    // Values from the shell that runs the tests would otherwise reach the program. Tests that need
    // these variables set them in a copy or in the child's own environment.
    m_env.remove("KELVO_STANDIN_LOG");
    m_env.remove("KELVO_STANDIN_SCRIPT");
}

void TestStandin::packagesOfTheCatalogue()
{
    LocalService service;
    service.setPlainHttp(true);
    service.setStandinPackages(true);
    // The first two entries ask the service to fill in the MD5 of the package it builds; the third
    // has a fixed value and a file of its own. The slash in the first name tests the difference
    // between a model's name and its file name.
    const QJsonArray models{
        QJsonObject{{"macName", "Kelvo Amp/4"}, {"fileMd5", "${PACKAGE_MD5}"}},
        QJsonObject{{"macName", "K-100"}, {"fileMd5", "${PACKAGE_MD5}"}},
        QJsonObject{{"macName", "K-200"}, {"fileMd5", "given"}},
    };
    service.setCatalogue(QJsonDocument(QJsonObject{{"macList", models}}));
    service.addFile("apps/K-200.zip", "not built");
    QVERIFY(service.start());

    const QJsonArray served = decodeCatalogue(httpGet(service.url("api/v4/machine/collectionInfo")), 0x5A)
                                  .value("macList").toArray();
    QCOMPARE(served.size(), 3);
    const QByteArray program = fileBytes(LocalService::standinExecutable());
    QVERIFY(!program.isEmpty());

    for (int i = 0; i < 2; ++i) {
        const QString model = served.at(i).toObject().value("macName").toString();
        // A file name cannot hold a slash: "Kelvo Amp/4" is served as "Kelvo Amp4.zip", requested
        // as "Kelvo%20Amp4.zip". The .model entry inside keeps the full name.
        const QString base = QString(model).remove('/');
        const QByteArray zip = httpGet(service.url("files/apps/" + QUrl::toPercentEncoding(base + ".zip")));
        QVERIFY2(!zip.isEmpty(), qPrintable(model));
        QCOMPARE(served.at(i).toObject().value("fileMd5").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Md5).toHex()));
        // The same bytes every time: the catalogue's MD5 stays true.
        QCOMPARE(httpGet(service.url("files/apps/" + QUrl::toPercentEncoding(base + ".zip"))), zip);

        // The reader works on this buffer without owning it, so the buffer is declared first and
        // outlives it.
        QBuffer buffer;
        buffer.setData(zip);
        QZipReader reader(&buffer);
        QVERIFY(reader.status() == QZipReader::NoError);
        const QVector<QZipReader::FileInfo> entries = reader.fileInfoList();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).filePath, base + ".exe");
        QVERIFY(entries.at(0).isFile);
        QVERIFY(entries.at(0).permissions & QFile::ExeOwner);
        QCOMPARE(reader.fileData(base + ".exe"), program);
        QCOMPARE(QString::fromUtf8(reader.fileData(base + ".model")), model);
    }
    // A file of that name wins; a name of no model is not built.
    QCOMPARE(served.at(2).toObject().value("fileMd5").toString(), QStringLiteral("given"));
    QCOMPARE(httpGet(service.url("files/apps/K-200.zip")), QByteArray("not built"));
    QVERIFY(httpGet(service.url("files/apps/K-300.zip")).isEmpty());
}

void TestStandin::recordsArguments()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(tagged("Kelvo DSP-8.exe"));
    // The copy keeps the execute permission, and running it from a folder of its own keeps the
    // default record, which goes beside the program, inside that folder.
    QVERIFY(QFile::copy(LocalService::standinExecutable(), program));
    // The empty argument, the quotes and the backslash are those that a shell or careless JSON
    // escaping would lose or change. QProcess passes the list on without a shell.
    const QStringList args{kTitle, "autolink", "tok", "", "-style", "a \"b\" \\c"};

    // Default record beside the program, then the one named by the environment.
    for (const QString &log : {QString(), dir.filePath("named.json")}) {
        QProcessEnvironment env = m_env;
        if (!log.isEmpty())
            env.insert("KELVO_STANDIN_LOG", log);
        env.insert("KELVO_STANDIN_SCRIPT", "quit");
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, args);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 0);
        const QString recorded = log.isEmpty() ? dir.filePath(tagged("Kelvo DSP-8.args.json")) : log;
        const QJsonDocument doc = QJsonDocument::fromJson(fileBytes(recorded));
        QVERIFY2(doc.isArray(), qPrintable(recorded));
        QCOMPARE(doc.array().toVariantList(), QVariant(args).toList());
    }
}

void TestStandin::sendsEachMessage_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("modelFile");
    QTest::addColumn<QString>("text");
    // The identifier in front of "close" is the program's third argument, given in
    // sendsEachMessage().
    QTest::newRow("close") << "send:close" << true << "0123abcd__VX__close";
    QTest::newRow("upgrade, model from its file") << "send:upgrade" << true << tagged("upgrade__Kelvo Amp/4");
    // Without a model file the name comes from the program's file name, which has no slash.
    QTest::newRow("upgrade, model from the name") << "send:upgrade" << false << tagged("upgrade__Kelvo Amp4");
    // The step is called "firmware", but the word expected in the message is "firewareupgrade";
    // the comparison is exact.
    QTest::newRow("firmware") << "send:firmware" << true << tagged("firewareupgrade__Kelvo Amp/4");
    QTest::newRow("not supported") << "send:notsupported" << true << "not_support_model";
    QTest::newRow("recheck") << "send:recheck" << true << "new_model_recheck_sn";
    QTest::newRow("raw text") << "raw:a__VX__b__VX__new_model_recheck_sn" << true
                              << "a__VX__b__VX__new_model_recheck_sn";
}

void TestStandin::sendsEachMessage()
{
    QFETCH(QString, step);
    QFETCH(bool, modelFile);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString program = dir.filePath(tagged("Kelvo Amp4.exe"));
    QVERIFY(QFile::copy(LocalService::standinExecutable(), program));
    if (modelFile) {
        QFile f(dir.filePath(tagged("Kelvo Amp4.model")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The line break at the end must not reach the message: the expected texts have none.
        f.write(tagged("Kelvo Amp/4\n").toUtf8());
    }
    FakeLauncher launcher(socketPath());
    QVERIFY(launcher.ok());

    QProcessEnvironment env = m_env;
    env.insert("KELVO_STANDIN_SCRIPT", "wait:50;" + step + ";quit");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, {kTitle, "autolink", "0123abcd", "", ""});
    QVERIFY(p.waitForStarted());
    // The launcher lives in this process and answers from its event loop, which this macro keeps
    // running. A blocking waitForFinished() here would keep the launcher from accepting the
    // connection.
    QTRY_COMPARE_WITH_TIMEOUT(launcher.texts, QStringList{text}, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(p.state(), QProcess::NotRunning, 10000);
    // The text having arrived does not show that the program read the reply; its own output does.
    QVERIFY(p.readAllStandardOutput().contains("answered"));
}

void TestStandin::sendModeResults_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("answered") << true << QByteArray(8, '\0') << 0;
    QTest::newRow("no launcher") << false << QByteArray() << 1;
    QTest::newRow("closed without answer") << true << QByteArray() << 2;
    QTest::newRow("short answer") << true << QByteArray(7, '\0') << 2;
    // Eight bytes whose last is 1: the length is right, so this differs from the seven-byte row,
    // which ends with 2. Only eight zero bytes give 0.
    QTest::newRow("non-zero answer") << true << QByteArray(7, '\0') + '\1' << 3;
}

void TestStandin::sendModeResults()
{
    QFETCH(bool, listening);
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);
    // Stays null in the row without a launcher, so nothing listens at the path and the check of
    // the texts is skipped.
    std::unique_ptr<FakeLauncher> launcher;
    if (listening) {
        launcher.reset(new FakeLauncher(socketPath(), answer));
        QVERIFY(launcher->ok());
    }
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(LocalService::standinExecutable(), {"--send", QStringLiteral("upgrade__Ünï"), "--title", kTitle});
    QVERIFY(p.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(p.state(), QProcess::NotRunning, 20000);
    QCOMPARE(p.exitCode(), exitCode);
    // The message arrives whole even in the rows where the answer makes the program fail.
    if (listening)
        QCOMPARE(launcher->texts, QStringList{QStringLiteral("upgrade__Ünï")});
}

void TestStandin::checksTheSocketFolder_data()
{
    QTest::addColumn<QString>("folder");  // what the private folder's path is
    QTest::addColumn<int>("exitCode");
    QTest::newRow("another user's folder") << "foreign" << 4;
    QTest::newRow("a link to a folder") << "link" << 4;
    // Ours but open to others: closed, as the launcher closes it, then used.
    QTest::newRow("our folder open to others") << "open" << 0;
}

void TestStandin::checksTheSocketFolder()
{
    QFETCH(QString, folder);
    QFETCH(int, exitCode);
    const QString kelvo = m_runtime->path() + QStringLiteral("/kelvo");
    // The launcher listens in a real folder; the private folder's path is made to lead there.
    const QString real = m_runtime->path() + QStringLiteral("/real");
    QVERIFY(QDir().mkpath(real));
    QString socket = real + QLatin1Char('/') + kTitle + ".msg";
    if (folder == QLatin1String("foreign")) {
        // Giving a folder to another user takes root's rights; without them the row is skipped. As
        // root the launcher can still listen inside it.
        if (::chown(QFile::encodeName(kelvo).constData(), 65534, 65534) != 0)
            QSKIP("another user's folder needs root");
        socket = socketPath();
    } else if (folder == QLatin1String("link")) {
        // The path must be free before a link can take its place. The socket in the real folder
        // can be reached through the link, so a refusal comes from the link and not from a missing
        // listener.
        QVERIFY(QDir(kelvo).removeRecursively());
        QVERIFY(QFile::link(real, kelvo));
    } else {
        // Qt keeps one hex digit each for owner, current user, group and others, so 0x7777 is mode
        // 0777. The 0x7700 expected afterwards is 0700.
        QVERIFY(QFile::setPermissions(kelvo, QFileDevice::Permissions(0x7777)));
        socket = socketPath();
    }
    // Created only after the folder has its final form, since the link case removes the original
    // folder with all it holds.
    FakeLauncher launcher(socket);
    QVERIFY(launcher.ok());
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(LocalService::standinExecutable(), {"--send", "0123abcd__VX__close", "--title", kTitle});
    QVERIFY(p.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(p.state(), QProcess::NotRunning, 20000);
    const QByteArray output = p.readAllStandardOutput();
    QVERIFY2(p.exitCode() == exitCode, output.constData());
    if (exitCode == 0) {
        QCOMPARE(launcher.texts, QStringList{"0123abcd__VX__close"});
        QCOMPARE(int(QFileInfo(kelvo).permissions() & 0x7777), 0x7700);
    } else {
        QVERIFY2(output.startsWith("refused"), output.constData());
        // A listener was there, so an empty list shows that the program refused before sending
        // anything.
        QCOMPARE(launcher.texts, QStringList());
    }
}

QTEST_MAIN(TestStandin)
#include "tst_standin.moc"
