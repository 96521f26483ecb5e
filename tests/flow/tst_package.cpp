// A model's application package in a running main window: the download-or-launch decision,
// the download with progress, the MD5 check and the unpacking, against the local web service.
#include "AppGlobals.h"
#include "AppSettings.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "UpgradeDialog.h"
#include "UiScale.h"
#include "ZipBuilder.h"
#include "myPushButton.h"
#include "NamedChild.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <cmath>
#include <memory>

// Drives one running main window through the opening of a model's application, with the package
// served by two in-process web services, one of them on plain HTTP. The window, the services and
// the one-row model list are set up once and shared by the test functions, so init() puts list
// row, settings, retry counters, folders and request log back before each run. A test then shapes
// the package, the catalogue entry or the stored record, calls OpenModelApp() and waits for a main
// status. What it compares afterwards is the files below HOME, the decoded record, the widgets and
// the number of requests for the package. Serving a package also rewrites the MD5 in the row, so a
// test that wants another MD5 has to set it after serving.
Q_DECLARE_METATYPE(QList<ZipBuilder::Entry>)

namespace {

// The slash is there on purpose for the tests: it cannot stand in a file name, so files and
// settings keys use "KOne", while titles and the skip list keep "K/One".
const QString kModel = QStringLiteral("K/One");         // program "KOne.exe"
const QString kProgram = QStringLiteral("KOne.exe");

// A script that ends at once. The tag goes into a comment line, so program("v1") and program("v2")
// behave alike but differ in bytes and therefore in MD5.
QByteArray program(const QByteArray &tag)
{
    return "#!/bin/sh\n# " + tag + "\nexit 0\n";
}

// A program that leaves "<its path>.started" behind when it runs.
QByteArray starter(const QByteArray &tag)
{
    // The shell's no-op with a redirection creates an empty file next to the script. Only its
    // presence tells of a start, so a test that looks for a second start has to remove the file in
    // between.
    return "#!/bin/sh\n# " + tag + "\n: > \"$0.started\"\n";
}

// The digits come out in lower case, which matters because the package check is expected to refuse
// the same MD5 in upper case.
QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Meant for use as a temporary: the object ends with the statement, and its destructor writes
// pending changes out. QSettings cannot be copied; returning the unnamed object directly is what
// makes this compile.
QSettings settings(const QString &application)
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, g_settingsOrganization, application);
}

// The same key serves two stores: "jsondata" holds the record of the installed package,
// "upgrade_app" the version whose reminder was put off.
QString modelKey()
{
    return removeIllegalFileChars(kModel);
}

} // namespace

// QtTest runs the private slots in the order of their declaration, with init() before each run and
// each data row. A test that changes something init() does not rebuild, such as the length of
// g_machineList, has to restore it itself.
class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void noSelectedModel();
    void firstOpening();
    void decision_data();
    void decision();
    void promptAnswers_data();
    void promptAnswers();
    void secondOpenWhilePromptOpen();
    void progress_data();
    void progress();
    void updateLog_data();
    void updateLog();
    void fileMd5Check_data();
    void fileMd5Check();
    void tamperedZipRedownloadsThreeTimes();
    void tamperedProgramRedownloadsThreeTimes();
    void appRunningAtUnpackTime();
    void zipRemovedBeforeUnpacking();
    void downloadWhileAnotherRuns();
    void hostilePackages_data();
    void hostilePackages();
    void packageWithoutProgramRetriedOnce_data();
    void packageWithoutProgramRetriedOnce();
    void windowsPackageStarts();
    void refusedPackageKeepsInstallation_data();
    void refusedPackageKeepsInstallation();
    void leftoversCleared();
    void zipRemovalSparesNewerDownload();
    void untrustedSources_data();
    void untrustedSources();
    void selectionGoneBeforeUnpacking_data();
    void selectionGoneBeforeUnpacking();
    void fileMd5Streams();

private:
    // Serves the model's package and makes the catalogue entry name it with its MD5.
    QString servePackage(const QList<ZipBuilder::Entry> &entries);
    QString serveGoodPackage(const QByteArray &tag = "v1");
    // A reference into the global list, which must hold a row. It is fetched anew at each use
    // because a test may replace the list, and a reference kept across that would dangle.
    MachineInfo &model() { return g_machineList[0]; }
    void setEntry(const QString &key, const QJsonValue &value);
    int packageRequests() const;
    // Every file below HOME with its size, the data folder's ZIP excluded.
    QStringList snapshot() const;
    void writeRecord(const QJsonObject &entry);
    QString recordText() const;
    static QByteArray content(const QString &path);
    // A light wrapper made per call around the current window, so nothing has to be refreshed when
    // m_window is set. It must not be used before initTestCase() has created the window.
    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }
    // The window's own widgets; the device-info form has a retry button of the same name.
    template<class T> T *child(const char *name) const { return namedChild<T>(m_window->centralWidget(), name); }
    QLabel *titleLabel() const { return child<QLabel>("label_check_nodevice"); }
    QLabel *hintLabel() const { return child<QLabel>("label_nodevice_ties"); }
    QProgressBar *progressBar() const { return child<QProgressBar>("QCheck_Bar"); }
    QPushButton *retryButton() const { return child<QPushButton>("QBtn_RetryLink"); }

    // The service behind the catalogue and the default package address. packageRequests() reads
    // the log of this one alone.
    std::unique_ptr<LocalService> m_service;
    // The plain HTTP counterpart. It gets the same package bytes as m_service, so a refusal there
    // comes from the transport and not from the content.
    std::unique_ptr<LocalService> m_plain;
    QTemporaryDir m_tmp;
    std::unique_ptr<MainWindow> m_window;
    // The template from which init() rebuilds the model's row. Tests change the row, not this
    // object.
    QJsonObject m_entry;
    // Relative to the services' "files/" folder; packageRequests() puts "/files/" in front of it
    // to recognise a request.
    QString m_packagePath;
};

void TestPackage::initTestCase()
{
    g_uiScale = 1.0f;
    // The compared titles and hints are the Chinese ones, so the language has to be fixed before
    // the window is built.
    g_languageId = 2;
    // A folder that does not exist leaves the simulated bus without devices, which gives the
    // settled NoDevice state awaited at the end of this function.
    qputenv("KELVO_HID_SIM_DIR", "/nonexistent-kelvo-sim");
    m_plain = std::make_unique<LocalService>();
    m_plain->setPlainHttp(true);
    QVERIFY(m_plain->start());

    m_service = std::make_unique<LocalService>();
    // The MD5 stays empty here because no package exists yet; servePackage() fills it into the row
    // later.
    m_entry = QJsonObject{{"macName", kModel}, {"mcuVersion", "K1ONE"}, {"version", "V1.0"},
                          {"uuid", "uuid-1"}, {"fileMd5", ""}, {"isDebug", false},
                          {"pcUrl", "${BASE}files/apps/KOne.zip"}};
    m_service->setCatalogue(QJsonDocument(QJsonObject{{"macList", QJsonArray{m_entry}}}));
    m_packagePath = QStringLiteral("apps/KOne.zip");
    QVERIFY(m_service->start());
    m_service->exportEnvironment();
    // The catalogue was handed over with the ${BASE} placeholder. init() builds the row straight
    // from m_entry, without a trip through the service, so this copy needs the finished address.
    m_entry["pcUrl"] = m_service->url("files/apps/KOne.zip");
    // Two redirects that cross between the services, one up to HTTPS and one down to HTTP, for
    // untrustedSources(). Both services must be running by now, as each route names an address of
    // the other.
    m_plain->setRoute("/tohttps", QJsonObject{{"status", 302}, {"location", m_service->url("files/apps/KOne.zip")}});
    m_service->setRoute("/tohttp", QJsonObject{{"status", 302}, {"location", m_plain->url("files/apps/KOne.zip")}});

    QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).removeRecursively();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 10000);
    // The later tests use these widgets without a null check, so a renamed one has to stop the run
    // here.
    QVERIFY(titleLabel() && hintLabel() && progressBar() && retryButton());
    QCOMPARE(g_machineList.size(), 1);
    // Detection with no device settles first, so that it does not cross the flows below.
    QTRY_COMPARE_WITH_TIMEOUT(in().status(), int(MainStatus::NoDevice), 10000);
}

// Brings the shared window back to "a model is selected, nothing is installed". The order counts:
// running work is waited out first, then stored state is cleared, then the default package is
// served.
void TestPackage::init()
{
    // A download still running would unpack into the folder that is about to be cleared and would
    // add to the next test's request count.
    QTRY_VERIFY_WITH_TIMEOUT(!in().downloading(), 15000);
    // Timers of an earlier flow run out first: the launch and the ZIP removal after an unpack.
    QTest::qWait(in().status() == MainStatus::AppStarting ? 1300 : 50);
    // The timer belongs to the time the window is hidden behind a started program. It is stopped
    // before show(), so that a poll left from an earlier launch does not act during the next test.
    in().hideShowTimer()->stop();
    m_window->show();
    g_selectedModelIndex = 0;
    g_languageId = 2;
    MachineInfo &row = model();
    // Assigning the whole row drops everything an earlier test left in it, the changed entry as
    // well as the program MD5 noted after an unpack.
    row = MachineInfo::fromEntry(m_entry);
    // The skip list and both retry counters live as long as the window. Left alone, a test that
    // used up its automatic re-downloads would make the next one fail at its first bad package.
    in().skippedUpgrades().clear();
    in().tamperRetries() = 0;
    in().missingProgramRetries() = 0;
    settings("jsondata").remove(modelKey());
    settings("upgrade_app").clear();
    QDir(in().appDir()).removeRecursively();
    // Several tests write files straight into appDir() without creating it, so the folders have to
    // be back once the old ones are gone.
    QVERIFY(QDir().mkpath(in().imageDir()));
    serveGoodPackage();
    // Cleared last, so that packageRequests() counts from zero for the test.
    m_service->clearLog();
    m_window->SetMainStatus(MainStatus::ModelSelected);
}

void TestPackage::cleanupTestCase()
{
    // The window goes before the list it works on, so that nothing in it can still run against an
    // emptied list.
    m_window.reset();
    g_machineList.clear();
}

// Puts the same bytes on both services and the matching MD5 into the row. The MD5 is taken over
// the finished archive, so even a deliberately damaged package passes the MD5 check and reaches
// the unpacker.
QString TestPackage::servePackage(const QList<ZipBuilder::Entry> &entries)
{
    const QByteArray bytes = ZipBuilder::bytes(entries);
    m_service->addFile(m_packagePath, bytes);
    m_plain->addFile(m_packagePath, bytes);
    const QString md5 = md5Of(bytes);
    setEntry("fileMd5", md5);
    return md5;
}

QString TestPackage::serveGoodPackage(const QByteArray &tag)
{
    return servePackage({ZipBuilder::file(kProgram.toUtf8(), program(tag), true),
                         ZipBuilder::file("KOne/res/strings.txt", "strings " + tag)});
}

void TestPackage::setEntry(const QString &key, const QJsonValue &value)
{
    // The address is held twice, in the JSON entry and in the row's own member, and the two must
    // agree. The other keys the tests set here are changed in the entry only.
    model().entry.insert(key, value);
    if (key == QLatin1String("pcUrl"))
        model().pcUrl = value.toString();
}

int TestPackage::packageRequests() const
{
    int n = 0;
    // A prefix match, so an address with a query counts too: "/files/apps/KOne.zip?rateKBps=4000"
    // adds 1, "/files/missing.zip" and "/tohttp" add 0.
    for (const QJsonObject &r : m_service->requests())
        n += r.value("path").toString().startsWith("/files/" + m_packagePath);
    return n;
}

// Lists name and size, not content: a file replaced by one of equal length would look unchanged,
// and an empty folder does not show. Tests that rely on it for replaced files therefore use new
// contents of another length.
QStringList TestPackage::snapshot() const
{
    QStringList out;
    const QString home = QDir::homePath();
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Three kinds of file are passed over: archives, settings, and the current download under
        // whatever name it has. The last matters for an address that does not end in ".zip".
        const QString path = it.next();
        // The downloaded package itself, and the settings.
        if (path.endsWith(QLatin1String(".zip")) || path.contains(QLatin1String("/.config/"))
            || path == in().appDir() + in().zipFileName())
            continue;
        out << path.mid(home.size()) + QLatin1Char(' ') + QString::number(QFileInfo(path).size());
    }
    // QDirIterator promises no order, and two snapshots are compared line by line.
    out.sort();
    return out;
}

// Stores a record in the form the window itself writes: a program MD5, "__V__", then the compact
// JSON entry, all compressed to hex. The MD5 is that of "x" and fits no program here, so this
// serves tests of the version decision, not of the program check.
void TestPackage::writeRecord(const QJsonObject &entry)
{
    const QString json = QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact));
    settings("jsondata").setValue(modelKey(), compressToHex(md5Of("x") + "__V__" + json));
}

// Gives an empty text when there is no record, which is how tests see that a refused package was
// not recorded.
QString TestPackage::recordText() const
{
    return decompressFromHex(settings("jsondata").value(modelKey()).toString());
}

// A file that cannot be opened gives the same result as an empty one, so callers compare with
// bytes that are not empty.
QByteArray TestPackage::content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestPackage::noSelectedModel()
{
    // The list has one row, so -1 and 1 are the nearest indexes on either side of the valid 0.
    for (int index : {-1, 1}) {
        g_selectedModelIndex = index;
        // A marker: if it survives the call, OpenModelApp() returned before it took over a model
        // name.
        in().appName() = QStringLiteral("unchanged");
        m_window->OpenModelApp();
        QCOMPARE(in().status(), int(MainStatus::ModelSelected));
        QCOMPARE(in().appName(), QStringLiteral("unchanged"));
        QVERIFY(!in().downloading());
    }
}

void TestPackage::firstOpening()
{
    const QByteArray exeBytes = program("first");
    // Large enough for several progress reports.
    QByteArray filler(2 * 1024 * 1024, Qt::Uninitialized);
    // Cheap pseudo-random bytes. The product wraps at 32 bits in unsigned arithmetic, and the
    // shift keeps its top byte: i = 1 gives 158, i = 2 gives 60.
    for (int i = 0; i < filler.size(); ++i)
        filler[i] = char(i * 2654435761u >> 24);
    ZipBuilder::Entry big = ZipBuilder::file("KOne/res/big.bin", filler);
    // Stored uncompressed, so the archive really is a little over 2 MiB. At 4000 KB a second that
    // makes about half a second of download, time enough for several progress steps.
    big.deflate = false;
    servePackage({ZipBuilder::file(kProgram.toUtf8(), exeBytes, true), big});
    setEntry("pcUrl", model().pcUrl + "?rateKBps=4000");

    QStringList titles;
    // Declared after titles and so destroyed before it: the connection ends while the list it
    // writes to still exists.
    QObject context;
    // Connected after the window's own handler. Slots in one thread run in the order of
    // connection, so the label already shows the new percentage when it is read here.
    connect(m_window.get(), &MainWindow::sigProgress, &context,
            [&] { titles << titleLabel()->text(); });
    QList<int> states;
    QTimer watch;
    // Notes a status only when it differs from the last one, which turns a stream of samples into
    // the sequence of states.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (states.isEmpty() || states.last() != in().status())
            states << in().status();
    });
    watch.start(5);
    // Lets the first sample fall before the opening, so that the list starts with ModelSelected.
    QTest::qWait(20);

    m_window->OpenModelApp();
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    QVERIFY(in().downloading());
    QCOMPARE(in().zipFileName(), QStringLiteral("KOne.zip"));
    // The bar has a real range while the download is counted. Later its maximum is 0, which Qt
    // draws as a busy bar without a percentage.
    QCOMPARE(progressBar()->maximum(), 100);
    QVERIFY(!in().tiles().first()->isEnabled());

    QVERIFY(in().waitStatus(MainStatus::AppStarting));
    watch.stop();
    // The status may have changed since the last sample, so the final one is added by hand.
    if (states.last() != in().status())
        states << in().status();
    // Downloading appears once: the second pass after the unpack goes straight to the launch and
    // does not fetch again.
    QCOMPARE(states, QList<int>({MainStatus::ModelSelected, MainStatus::Downloading, MainStatus::Unpacking,
                                 MainStatus::AppStarting}));
    QVERIFY2(!titles.isEmpty(), qPrintable(titles.join('|')));
    QCOMPARE(titles.last(), QStringLiteral("应用下载进度：100.00%"));
    QCOMPARE(progressBar()->maximum(), 0);

    const QString exe = in().appDir() + kProgram;
    QCOMPARE(content(exe), exeBytes);
    QVERIFY(QFileInfo(exe).permissions() & QFile::ExeOwner);
    QCOMPARE(content(in().appDir() + "KOne/res/big.bin"), filler);
    QCOMPARE(model().appMd5, md5Of(exeBytes));
    const QString json = QString::fromUtf8(QJsonDocument(model().entry).toJson(QJsonDocument::Compact));
    QCOMPARE(recordText(), md5Of(exeBytes) + "__V__" + json);
    QVERIFY(in().tiles().first()->isEnabled());
    QCOMPARE(packageRequests(), 1);
    // The second pass found the record equal to the catalogue and chose the launch.
    QVERIFY(!in().downloading());

    const QString zip = in().appDir() + "KOne.zip";
    // The archive is still there when the launch begins; a timer removes it a little later, hence
    // the two separate checks.
    QVERIFY(QFile::exists(zip));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(zip), 3000);
}

// Rows for which the choice falls without a question. Two different versions, both filled in,
// would open the prompt; they are left to promptAnswers() unless a reminder or an earlier skip
// settles them.
void TestPackage::decision_data()
{
    QTest::addColumn<bool>("programPresent");
    QTest::addColumn<QString>("record");     // "none", "garbage", "unparsable" or a JSON object
    QTest::addColumn<QString>("reminder");
    QTest::addColumn<bool>("skipped");
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<QString>("skipVersion"); // in the skip list afterwards
    QTest::addColumn<QString>("catalogueVersion");

    const QString same = R"({"version":"V1.0","uuid":"uuid-1"})";
    // The record matches the catalogue in full, so the missing program alone has to bring about
    // the download.
    QTest::newRow("no program") << false << same << "" << false << true << "" << "V1.0";
    QTest::newRow("program without record") << true << "none" << "" << false << true << "" << "V1.0";
    QTest::newRow("record that decodes to nothing") << true << "garbage" << "" << false << true << "" << "V1.0";
    QTest::newRow("same version and uuid") << true << same << "" << false << false << "" << "V1.0";
    // A package republished under an unchanged version number: the uuid decides, and no prompt
    // comes.
    QTest::newRow("same version, other uuid") << true << R"({"version":"V1.0","uuid":"uuid-0"})"
                                              << "" << false << true << "" << "V1.0";
    // Two empty versions count as equal, so the uuid is compared here as well. With just one side
    // empty, as in the rows after this one, the installed program is launched even though the uuid
    // differs.
    QTest::newRow("both versions empty, other uuid") << true << R"({"uuid":"uuid-0"})" << "" << false << true << ""
                                                     << "";
    QTest::newRow("catalogue version empty") << true << R"({"version":"V0.9","uuid":"uuid-0"})" << "" << false
                                             << false << "" << "";
    QTest::newRow("stored version empty") << true << R"({"version":"","uuid":"uuid-0"})" << "" << false << false << "" << "V1.0";
    // The record has its two parts, but the JSON in the second is broken. It acts like an entry
    // without a version, unlike a record that cannot be decoded at all, which leads to a download.
    QTest::newRow("unparsable stored entry") << true << "unparsable" << "" << false << false << "" << "V1.0";
    // The versions differ, but the put-off reminder names the catalogue's V1.0, so no prompt comes
    // and V1.0 moves into the skip list of this run.
    QTest::newRow("reminder holds the catalogue version")
        << true << R"({"version":"V0.9","uuid":"uuid-0"})" << "V1.0" << false << false << "V1.0" << "V1.0";
    // By its uuid this row would download. The skip list comes first and keeps the V0.5 it held
    // before.
    QTest::newRow("skipped earlier in this run")
        << true << R"({"version":"V1.0","uuid":"uuid-0"})" << "" << true << false << "V0.5" << "V1.0";
}

void TestPackage::decision()
{
    QFETCH(bool, programPresent);
    QFETCH(QString, record);
    QFETCH(QString, reminder);
    QFETCH(bool, skipped);
    QFETCH(bool, downloads);
    QFETCH(QString, skipVersion);
    QFETCH(QString, catalogueVersion);
    setEntry("version", catalogueVersion);

    if (programPresent) {
        // Ends with this block, which closes the file and puts its bytes on disk before
        // OpenModelApp() looks for the program.
        QFile exe(in().appDir() + kProgram);
        QVERIFY(exe.open(QIODevice::WriteOnly));
        exe.write(program("old"));
    }
    if (record == "garbage")
        settings("jsondata").setValue(modelKey(), QStringLiteral("not hex at all"));
    else if (record == "unparsable")
        settings("jsondata").setValue(modelKey(), compressToHex(md5Of("x") + "__V__{broken"));
    else if (record != "none")
        writeRecord(QJsonDocument::fromJson(record.toUtf8()).object());
    if (!reminder.isEmpty())
        settings("upgrade_app").setValue(modelKey(), reminder);
    if (skipped)
        in().skippedUpgrades().append(qMakePair(kModel, QStringLiteral("V0.5")));
    // A download fails at once here; only the choice matters.
    setEntry("pcUrl", m_service->url("files/missing.zip"));

    m_window->OpenModelApp();
    QCOMPARE(in().appName(), kModel);
    QVERIFY(!in().upgradeDialog());
    // The status is set before OpenModelApp() returns, so the choice can be read without waiting.
    QCOMPARE(in().status(), int(downloads ? MainStatus::Downloading : MainStatus::AppStarting));
    QCOMPARE(m_window->GetSkippedVersion(kModel), skipVersion);
    QCOMPARE(m_window->IsUpgradeSkipped(kModel), !skipVersion.isEmpty());
    // Waits for the failure of the missing file, so that the download is over before the next row
    // begins.
    if (downloads)
        QVERIFY(in().waitStatus(MainStatus::DownloadFailed));
}

void TestPackage::promptAnswers_data()
{
    QTest::addColumn<QString>("storedVersion");
    QTest::addColumn<bool>("accept");

    QTest::newRow("newer in the catalogue, declined") << "V0.9" << false;
    // The stored V2.0 is above the catalogue's V1.0 and still leads to a prompt: what counts is
    // that the versions differ, not which is higher.
    QTest::newRow("lower in the catalogue, declined") << "V2.0" << false;
    QTest::newRow("newer in the catalogue, accepted") << "V0.9" << true;
}

void TestPackage::promptAnswers()
{
    QFETCH(QString, storedVersion);
    QFETCH(bool, accept);
    QFile exe(in().appDir() + kProgram);
    QVERIFY(exe.open(QIODevice::WriteOnly));
    exe.close();
    writeRecord(QJsonObject{{"version", storedVersion}, {"uuid", "uuid-0"}});
    // A reminder for V0.1 does not silence the prompt for V1.0. Accepting is expected to remove
    // it.
    settings("upgrade_app").setValue(modelKey(), QStringLiteral("V0.1"));   // another version
    // An entry of another model, which has to come through the answer unchanged.
    in().skippedUpgrades().append(qMakePair(QStringLiteral("Other"), QStringLiteral("V3")));

    bool prompted = false;
    // Armed before the call, because OpenModelApp() does not return until the prompt is answered;
    // the timer fires in the event loop that runs meanwhile. Without a prompt the lambda leaves
    // "prompted" false and the test fails on it.
    QTimer::singleShot(300, this, [&] {
        UpgradeDialog *dialog = in().upgradeDialog();
        if (!dialog)
            return;
        prompted = dialog->isVisible();
        dialog->findChild<myPushButton *>(accept ? "QBtn_upgrade" : "QBtn_Cancel")->click();
    });
    m_window->OpenModelApp();
    QVERIFY(prompted);
    QVERIFY(!in().upgradeDialog());
    if (accept) {
        QCOMPARE(in().status(), int(MainStatus::Downloading));
        QVERIFY(!settings("upgrade_app").contains(modelKey()));
        QVERIFY(!m_window->IsUpgradeSkipped(kModel));
        QVERIFY(in().waitStatus(MainStatus::AppStarting));
        QCOMPARE(packageRequests(), 1);
        return;
    }
    QCOMPARE(in().status(), int(MainStatus::AppStarting));
    QCOMPARE(m_window->GetSkippedVersion(kModel), QStringLiteral("V1.0"));
    QCOMPARE(m_window->GetSkippedVersion("Other"), QStringLiteral("V3"));
    // Declined once: later opens in this run launch without asking.
    m_window->SetMainStatus(MainStatus::ModelSelected);
    // No click is armed this time, so a prompt would hold the call here instead of letting it
    // return with AppStarting.
    m_window->OpenModelApp();
    QCOMPARE(in().status(), int(MainStatus::AppStarting));
    QCOMPARE(packageRequests(), 0);
}

// While the prompt is open the event loop keeps running, so a second click of the user can enter
// OpenModelApp() again. That inner call must return without a second dialog, a new status or a
// download.
void TestPackage::secondOpenWhilePromptOpen()
{
    QFile exe(in().appDir() + kProgram);
    QVERIFY(exe.open(QIODevice::WriteOnly));
    exe.close();
    writeRecord(QJsonObject{{"version", "V0.9"}, {"uuid", "uuid-0"}});

    bool checked = false;
    QTimer::singleShot(300, this, [&] {
        UpgradeDialog *first = in().upgradeDialog();
        QVERIFY(first);
        const int status = in().status();
        m_window->OpenModelApp();
        // With a prompt already open this returns true at once and leaves the first dialog in
        // place.
        QVERIFY(m_window->ShowAppUpgradeDialog());
        QCOMPARE(in().upgradeDialog(), first);
        QCOMPARE(in().status(), status);
        QVERIFY(!in().downloading());
        checked = true;
        // Ends the outer call's wait: declined, it goes on to the launch of the installed program.
        first->findChild<myPushButton *>("QBtn_Cancel")->click();
    });
    m_window->OpenModelApp();
    // The checks inside the lambda leave only the lambda when they fail, so this flag is what
    // shows that they were passed to the end.
    QVERIFY(checked);
    QCOMPARE(in().status(), int(MainStatus::AppStarting));
}

void TestPackage::progress_data()
{
    QTest::addColumn<qreal>("fraction");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("bar");

    const int downloading = MainStatus::Downloading;
    QTest::newRow("half") << 0.5 << downloading << "应用下载进度：50.00%" << 50;
    QTest::newRow("third, truncated") << 1.0 / 3 << downloading << "应用下载进度：33.33%" << 33;
    QTest::newRow("complete") << 1.0 << downloading << "应用下载进度：100.00%" << 100;
    // A fraction outside the range is ignored, not clamped: title and bar keep the values set
    // before the signal.
    QTest::newRow("above 1") << 1.01 << downloading << "before" << 7;
    QTest::newRow("not a number") << qreal(std::nan("")) << downloading << "before" << 7;
    // Another state's title stays, as a refused second download shows it.
    QTest::newRow("another state on screen") << 0.5 << int(MainStatus::DownloadFailed) << "before" << 7;
}

void TestPackage::progress()
{
    QFETCH(qreal, fraction);
    QFETCH(int, status);
    QFETCH(QString, title);
    QFETCH(int, bar);
    // Written directly and not through SetMainStatus(), which would put its own texts on the
    // labels.
    in().status() = status;
    progressBar()->setRange(0, 100);
    // A value that no accepted row produces, so an untouched bar can be told from an updated one.
    progressBar()->setValue(7);
    titleLabel()->setText("before");
    // The slot runs inside the emit, so the labels can be compared straight after it.
    emit m_window->sigProgress(fraction);
    QCOMPARE(titleLabel()->text(), title);
    QCOMPARE(progressBar()->value(), bar);
}

void TestPackage::updateLog_data()
{
    QTest::addColumn<int>("language");
    // Held as a QJsonValue and not as an array, so that a row can also pass a value of the wrong
    // type.
    QTest::addColumn<QJsonValue>("logs");
    QTest::addColumn<QString>("text");

    // English comes twice, to show that the first match wins.
    const QJsonArray enZh{QJsonObject{{"lang", "en"}, {"log", "english"}},
                          QJsonObject{{"lang", "zh"}, {"log", "中文"}},
                          QJsonObject{{"lang", "en"}, {"log", "second english"}}};
    const QString fallback = QStringLiteral("检测到有新版本软件");
    QTest::newRow("English, first match") << 1 << QJsonValue(enZh) << "english";
    QTest::newRow("Chinese") << 2 << QJsonValue(enZh) << "中文";
    QTest::newRow("Spanish") << 3 << QJsonValue(QJsonArray{enZh.at(0), QJsonObject{{"lang", "es"}, {"log", "español"}}})
                             << "español";
    QTest::newRow("Spanish without an entry") << 3 << QJsonValue(enZh) << fallback;
    QTest::newRow("no language chosen") << 0 << QJsonValue(enZh) << fallback;
    QTest::newRow("not an array") << 2 << QJsonValue("中文") << fallback;
    // The search ends at the entry with the right language even if that has no log, so the result
    // is empty and not the fallback text.
    QTest::newRow("matching entry without log") << 2 << QJsonValue(QJsonArray{QJsonObject{{"lang", "zh"}}}) << "";
    QTest::newRow("lang in another case") << 2 << QJsonValue(QJsonArray{QJsonObject{{"lang", "ZH"}, {"log", "x"}}})
                                          << fallback;
}

void TestPackage::updateLog()
{
    QFETCH(int, language);
    QFETCH(QJsonValue, logs);
    QFETCH(QString, text);
    // Not restored here; init() sets the language back before the next run.
    g_languageId = language;
    QCOMPARE(m_window->GetAppUpdateLog(QJsonObject{{"updateLog", logs}}), text);
}

void TestPackage::fileMd5Check_data()
{
    QTest::addColumn<QString>("fileMd5");   // "good", "upper" or a literal text
    QTest::addColumn<bool>("unpacks");

    QTest::newRow("matching") << "good" << true;
    // Goes through over HTTPS only. untrustedSources() has the plain HTTP case, where a missing
    // MD5 refuses the download.
    QTest::newRow("empty: no check") << "" << true;
    QTest::newRow("upper case never matches") << "upper" << false;
}

void TestPackage::fileMd5Check()
{
    QFETCH(QString, fileMd5);
    QFETCH(bool, unpacks);
    const QString good = serveGoodPackage("md5");
    // Set after serving, because servePackage() has just written the matching MD5 into the row.
    setEntry("fileMd5", fileMd5 == "good" ? good : fileMd5 == "upper" ? good.toUpper() : fileMd5);
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(unpacks ? MainStatus::AppStarting : MainStatus::PackageZipTampered));
    QCOMPARE(QFile::exists(in().appDir() + kProgram), unpacks);
    if (!unpacks) {
        // Left for the automatic re-download, which the next test's start outlasts.
        QVERIFY(QFile::exists(in().appDir() + "KOne.zip"));
        // The tile stays locked while the window is about to download again by itself.
        QVERIFY(!in().tiles().first()->isEnabled());
        // The automatic re-download follows; it ends in the final tamper text.
        in().tamperRetries() = 3;
        QTRY_COMPARE_WITH_TIMEOUT(packageRequests(), 2, 10000); // a short download's state can pass unseen
        // With the counter already at 3, this second failure is the final one. No further download
        // is then pending when the next test starts.
        QVERIFY(in().waitStatus(MainStatus::PackageZipTampered));
    }
}

void TestPackage::tamperedZipRedownloadsThreeTimes()
{
    serveGoodPackage("tampered");
    // The MD5 belongs to other bytes, so each download of this package fails in the same way.
    setEntry("fileMd5", md5Of("another package"));
    m_window->OpenModelApp();
    // One download by the user and three automatic ones: request counts 1, 2, 3 and 4, after which
    // the window gives up.
    for (int run = 1; run <= 4; ++run) {
        QVERIFY2(in().waitStatus(MainStatus::PackageZipTampered), qPrintable(QString::number(run)));
        QCOMPARE(packageRequests(), run);
        if (run < 4) {
            QVERIFY(hintLabel()->text().startsWith("经校验软件包被未知应用篡改"));
            // Waiting for the next request comes before the next look at the status. Otherwise the
            // tampered state of this run would be taken for that of the following one.
            QTRY_COMPARE_WITH_TIMEOUT(packageRequests(), run + 1, 10000);
        }
    }
    QCOMPARE(titleLabel()->text(), kModel + "软件包被篡改");
    QCOMPARE(hintLabel()->text(), QStringLiteral("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
    QVERIFY(!retryButton()->isHidden());
    // After the last attempt the user has control again: the retry button is there and the tile
    // can be clicked.
    QVERIFY(in().tiles().first()->isEnabled());
    // Long enough for one more automatic download to show up, if the limit did not hold.
    QTest::qWait(3500);
    QCOMPARE(packageRequests(), 4);
    QVERIFY(!QFile::exists(in().appDir() + kProgram));
}

void TestPackage::tamperedProgramRedownloadsThreeTimes()
{
    // Whenever a fresh program lies unpacked, something changes it before the launch.
    const QString exe = in().appDir() + kProgram;
    // Must equal the program init() serves, whose tag defaults to "v1". The timer recognises an
    // untouched program by it.
    const QByteArray original = program("v1");
    int tampered = 0;
    QTimer tamperer;
    connect(&tamperer, &QTimer::timeout, this, [&] {
        // Appending makes the content differ from the original, so each unpacked program is
        // changed once. The archive itself is sound and passes its MD5 check; it is the program's
        // own MD5, noted at the unpack, that no longer fits.
        if (in().status() == MainStatus::AppStarting && content(exe) == original) {
            QFile file(exe);
            if (file.open(QIODevice::Append) && file.write("changed") == 7)
                ++tampered;
        }
    });
    // The short interval is needed to get in between the unpack and the check before the launch.
    tamperer.start(2);
    m_window->OpenModelApp();
    for (int run = 1; run <= 4; ++run) {
        QVERIFY2(in().waitStatus(MainStatus::PackageTampered), qPrintable(QString::number(run)));
        QCOMPARE(packageRequests(), run);
        if (run < 4)
            QTRY_COMPARE_WITH_TIMEOUT(packageRequests(), run + 1, 10000);
    }
    tamperer.stop();
    // Four unpacked programs, each changed once. A lower number would mean that some failure had
    // another cause.
    QCOMPARE(tampered, 4);
    QCOMPARE(hintLabel()->text(), QStringLiteral("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
    QVERIFY(!retryButton()->isHidden());
    QVERIFY(in().tiles().first()->isEnabled());
    QTest::qWait(3500);
    QCOMPARE(packageRequests(), 4);
}

void TestPackage::appRunningAtUnpackTime()
{
    // A running process whose image name is the model's program.
    const QString running = m_tmp.filePath(kProgram);
    // QFile::copy() does not overwrite, so a copy left under this name would make the next line
    // fail.
    QFile::remove(running);
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), running));
    QProcess app;
    app.start(running, {QStringLiteral("60")});
    QVERIFY(app.waitForStarted(5000));

    int boxes = 0;
    QTimer closer;
    // The message box runs its own event loop inside the unpack step, so the test can only reach
    // it from a timer.
    connect(&closer, &QTimer::timeout, this, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            // Other boxes are closed too but not counted, so the total stands for this question
            // alone.
            if (box->text() == QStringLiteral("应用%1运行中，请关闭").arg(kModel) && box->windowTitle() == QStringLiteral("提示"))
                ++boxes;
            // The second box is closed once the program has ended.
            if (boxes == 2) {
                // The first box is confirmed while the program still runs, so the question comes
                // again. Before the second is confirmed the process is ended and reaped, and the
                // unpack can go on.
                app.kill();
                app.waitForFinished(3000);
            }
            // The box is the context object, so the click is dropped if the box disappears
            // earlier.
            QTimer::singleShot(100, box, [box] { box->button(QMessageBox::Ok)->click(); });
            // Paused until after the click, since the next tick would otherwise count the same box
            // a second time.
            closer.stop();
            QTimer::singleShot(300, &closer, [&closer] { closer.start(20); });
        }
    });
    closer.start(20);
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::AppStarting, 20000));
    closer.stop();
    QCOMPARE(boxes, 2);
    QCOMPARE(in().runningApp(), QString());
    QVERIFY(QFile::exists(in().appDir() + kProgram));
    QVERIFY(!recordText().isEmpty());
    app.kill();
    app.waitForFinished(3000);
}

void TestPackage::zipRemovedBeforeUnpacking()
{
    const QString zip = in().appDir() + "KOne.zip";
    QObject context;
    // The archive goes in the moment between the finished download and the unpacking, which
    // therefore has to look for the file again.
    connect(m_window.get(), &MainWindow::sigDownloadFinished, &context, [&] { QFile::remove(zip); });
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::PackageDeleted));
    QCOMPARE(titleLabel()->text(), kModel + "软件包被删除");
    QVERIFY(in().tiles().first()->isEnabled());
    QVERIFY(!QFile::exists(in().appDir() + kProgram));
    QVERIFY(recordText().isEmpty());
}

void TestPackage::downloadWhileAnotherRuns()
{
    // The delay keeps the first download running while the second is asked for.
    setEntry("pcUrl", model().pcUrl + "?delayMs=600");
    m_window->OpenModelApp();
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    m_window->StartAppDownload(m_service->url("files/apps/Other.zip"), in().appDir());
    // The refusal shows on screen, yet the running download keeps its own file name. The unpack
    // depends on that name, so the refused call must not replace it.
    QCOMPARE(in().status(), int(MainStatus::DownloadFailed));
    QVERIFY(in().downloading());
    QCOMPARE(in().zipFileName(), QStringLiteral("KOne.zip"));
    // The running download goes on to the unpacking.
    QVERIFY(in().waitStatus(MainStatus::AppStarting));
    QVERIFY(QFile::exists(in().appDir() + kProgram));
    QVERIFY(!recordText().isEmpty());
    QCOMPARE(packageRequests(), 1);
}

void TestPackage::hostilePackages_data()
{
    // A column of this type works because the list was declared to Qt's meta-type system at the
    // top.
    QTest::addColumn<QList<ZipBuilder::Entry>>("entries");

    // A good program comes first in each package. An unpacker that wrote entries as it met them
    // would leave it behind, and the snapshot would show it.
    const ZipBuilder::Entry exe = ZipBuilder::file(kProgram.toUtf8(), program("hostile"), true);
    const QByteArray outside = QFile::encodeName(QDir::homePath() + "/escaped");
    // The climb hides behind a folder: into "a", back to the start, then one level above it.
    // Looking at the beginning of the name alone would miss it.
    QTest::newRow("a/../../x") << QList<ZipBuilder::Entry>{exe, ZipBuilder::file("a/../../escaped", "x")};
    QTest::newRow("../x") << QList<ZipBuilder::Entry>{exe, ZipBuilder::file("../escaped", "x")};
    QTest::newRow("absolute path") << QList<ZipBuilder::Entry>{exe, ZipBuilder::file(outside, "x")};
    // The second name has no ".." in it. It leads outside only because "up" would by then be a
    // link to HOME.
    QTest::newRow("symlink, then a file through it")
        << QList<ZipBuilder::Entry>{exe, ZipBuilder::symlink("up", QFile::encodeName(QDir::homePath())),
                                    ZipBuilder::file("up/escaped", "x")};
    // The checksum written into the archive does not fit the data. Since the package MD5 is taken
    // afterwards, only the check of the single entry can find this.
    ZipBuilder::Entry crc = ZipBuilder::file("KOne/res/a.txt", "payload");
    crc.overrideCrc = true;
    crc.crc = 1;
    QTest::newRow("wrong CRC") << QList<ZipBuilder::Entry>{exe, crc};
    ZipBuilder::Entry cut = ZipBuilder::file("KOne/res/b.txt", QByteArray(3000, 'b'));
    cut.deflate = false;
    cut.cutBytes = 700;
    QTest::newRow("truncated entry") << QList<ZipBuilder::Entry>{exe, cut, ZipBuilder::file("z", "z")};
}

void TestPackage::hostilePackages()
{
    QFETCH(QList<ZipBuilder::Entry>, entries);
    servePackage(entries);
    // Taken after serving and before opening, so the comparison covers just what the opening did.
    const QStringList before = snapshot();
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::DownloadFailed));
    // Gives a delayed step, such as another download, time to show itself before the final
    // comparisons.
    QTest::qWait(600);
    QCOMPARE(in().status(), int(MainStatus::DownloadFailed));
    QCOMPARE(titleLabel()->text(), QStringLiteral("应用下载失败"));
    QVERIFY(in().tiles().first()->isEnabled());
    QCOMPARE(snapshot(), before);
    QVERIFY(!QFile::exists(QDir::homePath() + "/escaped"));
    QVERIFY(recordText().isEmpty());
    // A damaged package is not fetched again, unlike one whose program is missing.
    QCOMPARE(packageRequests(), 1);
}

void TestPackage::packageWithoutProgramRetriedOnce_data()
{
    QTest::addColumn<QByteArray>("name");   // of the package's program-like file

    QTest::newRow("another program") << QByteArray("Other.exe");
    // Qt's reader shows it as the program; it would unpack as a hidden file.
    QTest::newRow("hidden name") << ("." + kProgram.toUtf8());
    // The name is right but the place is not: the program counts only at the top level of the
    // package.
    QTest::newRow("in a folder") << ("KOne/" + kProgram.toUtf8());
}

void TestPackage::packageWithoutProgramRetriedOnce()
{
    QFETCH(QByteArray, name);
    servePackage({ZipBuilder::file(name, program("other"), true), ZipBuilder::file("KOne/readme", "r")});
    const QStringList before = snapshot();
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::DownloadFailed));
    // The user's download and one automatic repeat. The wait that follows shows that no third one
    // comes.
    QCOMPARE(packageRequests(), 2);
    QTest::qWait(1500);
    QCOMPARE(packageRequests(), 2);
    QCOMPARE(in().status(), int(MainStatus::DownloadFailed));
    QCOMPARE(snapshot(), before);
    QVERIFY(recordText().isEmpty());
    QVERIFY(model().appMd5.isEmpty());
    QVERIFY(!QFile::exists(in().appDir() + "KOne.zip"));

    // A later open of the user tries again, once.
    m_service->clearLog();
    // An opening by the user brings back the one automatic repeat, so the count reaches 2 again
    // from the cleared log.
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::DownloadFailed));
    QTRY_COMPARE(packageRequests(), 2);
}

void TestPackage::windowsPackageStarts()
{
    // As common Windows tools write a package: no Unix attributes on any entry.
    QList<ZipBuilder::Entry> entries{ZipBuilder::file(kProgram.toUtf8(), starter("windows")),
                                     ZipBuilder::folder("KOne/"), ZipBuilder::file("KOne/res/strings.txt", "s")};
    // Marks the entries as written on a FAT system, so the archive says nothing about execute
    // rights and the window has to grant them itself.
    for (ZipBuilder::Entry &entry : entries)
        entry.fatHost = true;
    servePackage(entries);
    const QString exe = in().appDir() + kProgram;
    m_window->OpenModelApp();
    // The file appears only if the script really ran, which on this platform needs the execute
    // right.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(exe + ".started"), 15000);
    QVERIFY(in().status() != MainStatus::AppStartFailed);
    QCOMPARE(QFileInfo(exe).permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther),
             QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    // Only the program.
    QVERIFY(!(QFileInfo(in().appDir() + "KOne/res/strings.txt").permissions() & QFile::ExeOwner));
}

void TestPackage::refusedPackageKeepsInstallation_data()
{
    QTest::addColumn<QString>("refusal");

    QTest::newRow("plain HTTP without MD5") << "plain";
    QTest::newRow("entry leading outside") << "hostile";
    QTest::newRow("damaged entry") << "damaged";
    QTest::newRow("program missing") << "no program";
}

void TestPackage::refusedPackageKeepsInstallation()
{
    QFETCH(QString, refusal);
    // Version 1 installed and started once.
    const QString exe = in().appDir() + kProgram;
    const QString zip = in().appDir() + "KOne.zip";
    // A program that leaves a trace, needed twice: to see the first start, and at the end to see
    // that version 1 still works after the refusal.
    const QByteArray v1 = starter("v1");
    servePackage({ZipBuilder::file(kProgram.toUtf8(), v1, true), ZipBuilder::file("KOne/res/strings.txt", "strings v1")});
    m_window->OpenModelApp();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(exe + ".started"), 15000);
    // The archive's delayed removal has to be over, or it could meet the second download under the
    // same name.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(zip), 15000);
    in().hideShowTimer()->stop();
    m_window->show();
    // Removed before the snapshot, so that the trace is not part of it and a later start can be
    // recognised.
    QVERIFY(QFile::remove(exe + ".started"));
    const QJsonObject installed = model().entry;
    const QString record = recordText();
    const QStringList before = snapshot();

    // Republished under the same version: fetched without a prompt, then refused.
    const ZipBuilder::Entry v2 = ZipBuilder::file(kProgram.toUtf8(), starter("v2, longer"), true);
    // The "longer" is needed because snapshot() sees sizes only.
    const ZipBuilder::Entry strings = ZipBuilder::file("KOne/res/strings.txt", "strings v2, longer");
    if (refusal == "plain") {
        servePackage({v2, strings});
        setEntry("pcUrl", m_plain->url("files/" + m_packagePath));
        // After servePackage(), which has just filled in the MD5 that this case must do without.
        setEntry("fileMd5", "");
    } else if (refusal == "hostile") {
        servePackage({v2, strings, ZipBuilder::file("../escaped", "x")});
    } else if (refusal == "damaged") {
        ZipBuilder::Entry crc = ZipBuilder::file("KOne/res/z.txt", "payload");
        crc.overrideCrc = true;
        crc.crc = 1;
        servePackage({v2, strings, crc});
    } else {
        // The program carries a leading dot and so does not count as the model's program.
        servePackage({ZipBuilder::file("." + kProgram.toUtf8(), starter("v2"), true), strings});
    }
    // Same version with another uuid: the window downloads without asking, so no prompt has to be
    // answered here.
    setEntry("uuid", "uuid-2");
    m_window->SetMainStatus(MainStatus::ModelSelected);
    m_window->OpenModelApp();
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    QVERIFY(in().waitStatus(MainStatus::DownloadFailed));
    QTest::qWait(600);
    QCOMPARE(in().status(), int(MainStatus::DownloadFailed));
    // Those of the secure service: version 1, then version 2 once (twice without its program).
    const int requests = refusal == "plain" ? 1 : refusal == "no program" ? 3 : 2;
    // The plain row stays at 1 because its second download goes to m_plain, whose log is not
    // counted.
    QCOMPARE(packageRequests(), requests);
    QCOMPARE(snapshot(), before);
    // Contents are compared as well, since equal sizes in the snapshot would not prove equal
    // bytes.
    QCOMPARE(content(exe), v1);
    QCOMPARE(content(in().appDir() + "KOne/res/strings.txt"), QByteArray("strings v1"));
    QCOMPARE(recordText(), record);
    // Not kept once its download was refused.
    QVERIFY(!QFile::exists(zip));

    // The installed version still starts, its program unchanged since it was unpacked.
    model().entry = installed;
    // The entry was assigned as a whole, past setEntry(), so the address held beside it has to be
    // restored too.
    model().pcUrl = installed.value("pcUrl").toString();
    m_window->SetMainStatus(MainStatus::ModelSelected);
    m_window->OpenModelApp();
    QCOMPARE(in().status(), int(MainStatus::AppStarting));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(exe + ".started"), 10000);
    // Unchanged: the restored entry equals the record, so the launch needed no download.
    QCOMPARE(packageRequests(), requests);
}

void TestPackage::leftoversCleared()
{
    // An older layout left a file where this package has its folder, and an unpack cut off
    // in the middle its staging folder.
    QFile older(in().appDir() + "KOne");
    QVERIFY(older.open(QIODevice::WriteOnly));
    older.write("a file of an older version");
    older.close();
    const QString stale = in().appDir() + ".unpack-Qx81Tz";
    QVERIFY(QDir().mkpath(stale));
    QFile staged(stale + "/0");
    QVERIFY(staged.open(QIODevice::WriteOnly));
    staged.write("half a program");
    staged.close();

    const QString exe = in().appDir() + kProgram;
    servePackage({ZipBuilder::file(kProgram.toUtf8(), starter("new layout"), true),
                  ZipBuilder::file("KOne/res/strings.txt", "strings")});
    m_window->OpenModelApp();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(exe + ".started"), 15000);
    QCOMPARE(content(in().appDir() + "KOne/res/strings.txt"), QByteArray("strings"));
    // Hidden has to be asked for because the names begin with a dot. The list covers the old
    // staging folder and the one of this unpack.
    QCOMPARE(QDir(in().appDir()).entryList({".unpack-*"}, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList());
    QCOMPARE(packageRequests(), 1);
}

void TestPackage::zipRemovalSparesNewerDownload()
{
    const QString exe = in().appDir() + kProgram;
    const QString zip = in().appDir() + "KOne.zip";
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::AppStarting));
    // At once another download under the same name, still running when the removal armed by
    // the unpack comes due.
    serveGoodPackage("v2");
    // Called directly because version and uuid are unchanged and OpenModelApp() would choose the
    // launch. The delay keeps this download running past the moment at which the first archive's
    // removal is due.
    m_window->StartAppDownload(m_service->url("files/" + m_packagePath + "?delayMs=1500"), in().appDir());
    QCOMPARE(in().status(), int(MainStatus::Downloading));
    // The new program can only arrive if its archive was still there for the unpacking.
    QTRY_COMPARE_WITH_TIMEOUT(content(exe), program("v2"), 15000);
    QVERIFY(in().status() != MainStatus::PackageDeleted);
    QCOMPARE(packageRequests(), 2);
    // Its own removal follows.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(zip), 15000);
}

void TestPackage::untrustedSources_data()
{
    QTest::addColumn<QString>("url");      // "plain:" prefix: on the plain HTTP service
    QTest::addColumn<bool>("withMd5");
    QTest::addColumn<bool>("unpacks");

    QTest::newRow("file URL") << "file:///etc/hostname" << false << false;
    QTest::newRow("local path") << "/etc/hostname" << false << false;
    // The matching MD5 does not help here: a step down from HTTPS to HTTP is refused by itself.
    QTest::newRow("https redirected to http") << "tohttp" << true << false;
    QTest::newRow("plain http without MD5") << "plain:files/apps/KOne.zip" << false << false;
    // The first address is already plain HTTP, so the redirect it returns cannot make up for the
    // missing MD5.
    QTest::newRow("plain http up to https without MD5") << "plain:tohttps" << false << false;
    QTest::newRow("plain http with matching MD5") << "plain:files/apps/KOne.zip" << true << true;
}

void TestPackage::untrustedSources()
{
    QFETCH(QString, url);
    QFETCH(bool, withMd5);
    QFETCH(bool, unpacks);
    if (url.startsWith("plain:"))
        url = m_plain->url(url.mid(6));
    else if (!url.contains(':') && !url.startsWith('/'))
        url = m_service->url(url);
    setEntry("pcUrl", url);
    if (!withMd5)
        setEntry("fileMd5", "");
    const QStringList before = snapshot();
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(unpacks ? MainStatus::AppStarting : MainStatus::DownloadFailed));
    QTest::qWait(600);
    QCOMPARE(QFile::exists(in().appDir() + kProgram), unpacks);
    if (!unpacks) {
        QCOMPARE(in().status(), int(MainStatus::DownloadFailed));
        QCOMPARE(snapshot(), before);
        // Checked on its own because snapshot() passes over a file that has the name of the
        // current download.
        QVERIFY(!QFile::exists(in().appDir() + "hostname"));
        QVERIFY(recordText().isEmpty());
    }
}

void TestPackage::selectionGoneBeforeUnpacking_data()
{
    QTest::addColumn<bool>("emptyCatalogue");
    QTest::newRow("index out of range") << true;
    QTest::newRow("another model at the index") << false;
}

void TestPackage::selectionGoneBeforeUnpacking()
{
    QFETCH(bool, emptyCatalogue);
    // A copy that keeps the original row while the lambda changes the global list.
    const QList<MachineInfo> saved = g_machineList;
    QObject context;
    // Changes the selection after the download and before the unpacking, which must not assume
    // that the chosen row is still the same. The replacement has an empty MD5, so the refusal
    // cannot come from the MD5 check.
    connect(m_window.get(), &MainWindow::sigDownloadFinished, &context, [&] {
        if (emptyCatalogue)
            g_machineList.clear();
        else
            g_machineList[0] = MachineInfo::fromEntry(QJsonObject{{"macName", "K-Other"}, {"fileMd5", ""}});
    });
    m_window->OpenModelApp();
    QVERIFY(in().waitStatus(MainStatus::DownloadFailed));
    QTest::qWait(300);
    // Put back before the remaining checks, since init() and model() reach into row 0.
    g_machineList = saved;
    // Asks for any program, so one unpacked under the other model's name would show as well.
    QVERIFY(QDir(in().appDir()).entryList({"*.exe"}, QDir::Files).isEmpty());
    // Nothing is left of a download that ended so.
    QVERIFY(!QFile::exists(in().appDir() + "KOne.zip"));
    QVERIFY(recordText().isEmpty());
    QVERIFY(in().tiles().first()->isEnabled());
}

void TestPackage::fileMd5Streams()
{
    const QString path = in().appDir() + "digest.bin";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The 17 extra bytes keep the size from being a multiple of a usual block size, so a short
    // last block is read too. The pattern repeats every 251 bytes: byte 1024 is 20, not 0, and a
    // block that is skipped or read twice changes the digest.
    QByteArray bytes(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i % 251);
    file.write(bytes);
    file.close();
    QCOMPARE(m_window->FileMd5(path), md5Of(bytes));
    // A missing file still gives a full digest, the one of no data at all, and not an empty text.
    // A caller cannot tell it from an empty file by this value.
    QCOMPARE(m_window->FileMd5(in().appDir() + "missing"), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

QTEST_MAIN(TestPackage)
#include "tst_package.moc"
