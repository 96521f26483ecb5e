// Application package: download, check, unpack.
#include "MainWindow.h"
#include "ui_MainWindow.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "DownLoadFileHttps.h"
#include "ModelCatalogue.h"
#include "PackageZip.h"
#include "SharedHelpers.h"
#include "UpgradeDialog.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <cmath>

namespace {

// Stands between the program's MD5 and the catalogue entry in a stored record. If it changes,
// records already saved no longer parse: storedEntry() returns an empty object, the stored version
// reads as empty and OpenModelApp() starts the program without offering an update.
const QString kRecordSeparator = QStringLiteral("__V__");

// Also the group where BuildModelTiles() caches the catalogue under "md5sum" and "datalist", so
// the key of a model's record must differ from those two.
const QString kRecordGroup = QStringLiteral("jsondata");

QString programName(const MachineInfo &model)
{
    // A bare file name without folder: callers put m_appDir in front, and packageHasProgram()
    // compares it with the paths inside the zip.
    return removeSlashes(model.macName) + QStringLiteral(".exe");
}

// The catalogue entry kept in a stored record: the last "__V__" part as a JSON object.
QJsonObject storedEntry(const QString &plain)
{
    // Text without a separator comes back whole from split(). Whatever is not a JSON object ends
    // as an empty object, whose fields textOf() then reads as empty strings.
    const QString json = plain.split(kRecordSeparator).last();
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

QString textOf(const QJsonObject &entry, const char *key)
{
    // A missing key and a value that is no string both give an empty string, so a version written
    // as the number 3 counts as no version.
    return entry.value(QLatin1String(key)).toString();
}

// What tells a downloaded package apart from a later download saved under the same name: that
// one is a new file, written after this one was complete.
struct ZipIdentity
{
    qint64 size = -1;
    QDateTime born;
    QDateTime modified;
    QDateTime changed;

    bool operator==(const ZipIdentity &other) const
    {
        return size == other.size && born == other.born && modified == other.modified && changed == other.changed;
    }
};

ZipIdentity identityOf(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return ZipIdentity();
    return ZipIdentity{info.size(), info.birthTime(), info.lastModified(), info.metadataChangeTime()};
}

// Removes the package only while it is still the file whose identity was taken.
bool removeZip(const QString &path, const ZipIdentity &identity)
{
    return identity.size >= 0 && identityOf(path) == identity && QFile::remove(path);
}

} // namespace

void MainWindow::OpenModelApp()
{
    const MachineInfo *model = selectedModel();
    // Never beside a firmware update.
    if (!model || m_flow == Flow::Firmware)
        return;
    BeginFlow(Flow::Package);
    PackageZip::recover(m_appDir); // an unpack cut off earlier is undone before the program is looked at
    m_appName = model->macName;
    const QString exe = m_appDir + programName(*model);
    // A click of the user gives a package without its program one more try.
    m_missingProgramRetries = 0;

    auto download = [&] { StartAppDownload(model->pcUrl, m_appDir); };
    auto launch = [&] {
        SetMainStatus(MainStatus::AppStarting);
        QTimer::singleShot(300, this, [this, exe] { LaunchApp(exe); });
    };

    const QString key = selectedModelSettingsKey();
    AppSettings records(kRecordGroup);
    const QString plain = records.contains(key) ? decompressFromHex(records.value(key).toString()) : QString();
    if (!QFile::exists(exe) || plain.isEmpty()) {
        download();
        return;
    }
    if (IsUpgradeSkipped(m_appName)) {
        launch();
        return;
    }

    const QJsonObject stored = storedEntry(plain);
    const QJsonObject &current = model->entry;
    const QString storedVersion = textOf(stored, "version");
    const QString currentVersion = textOf(current, "version");
    if (storedVersion == currentVersion && textOf(stored, "uuid") != textOf(current, "uuid")) {
        // Republished under the same version.
        download();
        return;
    }
    if (!storedVersion.isEmpty() && !currentVersion.isEmpty() && storedVersion != currentVersion) {
        AppSettings reminder(QStringLiteral("upgrade_app"));
        if (reminder.contains(key) && reminder.value(key).toString() == currentVersion) {
            m_skippedUpgrades.append(qMakePair(m_appName, currentVersion));
            launch();
            return;
        }
        // The prompt runs its own event loop: the selection may change meanwhile.
        if (!ShowAppUpgradeDialog())
            launch();
        return;
    }
    launch();
}

// Returns true when the caller must not start the installed program: the user accepted and the
// download was requested, or a dialog is already open. False means declined or no model selected.
bool MainWindow::ShowAppUpgradeDialog()
{
    // exec() below keeps processing events, so this method can be entered again while the question
    // is still on screen.
    if (m_upgradeDialog)
        return true;
    const MachineInfo *model = selectedModel();
    if (!model)
        return false;
    // Name and entry are copied because the catalogue may be rebuilt while exec() runs, after
    // which the model pointer must not be used.
    const QString name = model->macName;
    const QJsonObject entry = model->entry;

    m_upgradeDialog = new UpgradeDialog(nullptr);
    m_upgradeDialog->SetUpgradeInfo(UpgradeApplication, GetAppUpdateLog(entry),
                                    entry.value(QStringLiteral("isDebug")).toBool());
    // The dialog has no parent to be centred on, so its position is worked out from this window.
    const QPoint centre = geometry().center();
    m_upgradeDialog->move(centre.x() - m_upgradeDialog->width() / 2, centre.y() - m_upgradeDialog->height() / 2);
    m_upgradeDialog->exec();
    const bool accepted = m_upgradeDialog->m_accepted;

    if (accepted) {
        AppSettings reminder(QStringLiteral("upgrade_app"));
        // The key comes from the copied name, not from the selection, which may have moved on
        // while the dialog was open.
        reminder.remove(removeIllegalFileChars(name));
        RemoveSkippedUpgrade(name);
        StartAppDownload(entry.value(QStringLiteral("pcUrl")).toString(), m_appDir);
    } else {
        m_skippedUpgrades.append(qMakePair(name, textOf(entry, "version")));
    }
    // The pointer must be null again, or the check at the top would report an open dialog on each
    // later call.
    delete m_upgradeDialog;
    m_upgradeDialog = nullptr;
    return accepted;
}

// Looks for the log in the chosen language; another language's text is not used as a substitute,
// the general message is. A matching item without a "log" string gives an empty text.
QString MainWindow::GetAppUpdateLog(QJsonObject obj)
{
    const QJsonValue logs = obj.value(QStringLiteral("updateLog"));
    if (!logs.isArray())
        return tr("检测到有新版本软件");
    // Only a chosen language has a log of its own.
    const bool chosen = g_languageId >= LanguageType::English && g_languageId <= LanguageType::Spanish;
    const QString code = chosen ? languageCode(g_languageId) : QString();
    if (!code.isEmpty()) {
        const QJsonArray array = logs.toArray();
        for (const QJsonValue &element : array) {
            const QJsonObject item = element.toObject();
            if (item.value(QStringLiteral("lang")).toString() == code)
                return item.value(QStringLiteral("log")).toString();
        }
    }
    return tr("检测到有新版本软件");
}

void MainWindow::StartAppDownload(QString url, QString folder)
{
    if (m_downloading || url.isEmpty() || folder.isEmpty()) {
        SetMainStatus(MainStatus::DownloadFailed);
        return;
    }
    // A download of a prompt that a message brought begins the flow here.
    if (m_flow == Flow::None)
        BeginFlow(Flow::Package);
    m_downloading = true;
    m_zipFileName = DownLoadFileHttps::savedFileName(url);
    const MachineInfo *model = selectedModel();
    m_downloadModel = model ? model->macName : QString();

    ui->QCheck_Bar->setRange(0, 100);
    SetMainStatus(MainStatus::Downloading);
    SetTilesDisabled(true);

    auto *downloader = new DownLoadFileHttps(url, folder, this);
    m_download = downloader;
    m_downloadSecure = false;
    connect(downloader, &DownLoadFileHttps::sigDownFailed, this, &MainWindow::SlotDownload_Failed);
    if (!downloader->downloadFile()) {
        m_downloading = false;
        SetMainStatus(MainStatus::DownloadFailed);
    }
}

void MainWindow::sltProgress(qreal progress)
{
    // Only the download's own state shows its progress.
    if (m_status != MainStatus::Downloading)
        return;
    const qreal percent = progress * 100;
    if (std::isnan(percent) || percent > 100)
        return;
    ui->QCheck_Bar->setValue(int(percent));
    ui->label_check_nodevice->setText(tr("应用下载进度：%1%").arg(QString::number(percent, 'f', 2)));
}

void MainWindow::sltDownloadFinished()
{
    m_downloading = false;
    // Read now for the check in Extrall_ZIPFile(). A downloader that no longer exists counts as
    // not secure.
    m_downloadSecure = m_download && m_download->isSecure();
    // A range of 0 to 0 turns the bar into a busy indicator. Unpacking hides the bar, but the
    // starting status shows it again in this form.
    ui->QCheck_Bar->setRange(0, 0);
    SetMainStatus(MainStatus::Unpacking);
    // Unpacking runs on the GUI thread; the delay gives its status time to appear.
    QTimer::singleShot(500, this, SLOT(Extrall_ZIPFile()));
}

void MainWindow::SlotDownload_Failed()
{
    m_downloading = false;
    SetMainStatus(MainStatus::DownloadFailed);
}

void MainWindow::Extrall_ZIPFile()
{
    // The model whose package was downloaded, while it is still the selected one; a catalogue
    // rebuilt or another device identified meanwhile leaves nothing to unpack for.
    auto model = [this]() -> MachineInfo * {
        MachineInfo *m = selectedModel();
        return m && m->macName == m_downloadModel ? m : nullptr;
    };
    const QString zip = m_appDir + m_zipFileName;
    const ZipIdentity identity = identityOf(zip);
    // A package that is not unpacked goes once its flow has ended; a newer download under the
    // same name, finished or still being written, stays.
    auto dropZip = [&] {
        if (!m_downloading && removeZip(zip, identity))
            qDebug() << "[unpack] package removed:" << zip;
    };
    auto abandon = [&] {
        qDebug() << "[unpack] the selected model changed; nothing unpacked";
        dropZip();
        SetMainStatus(MainStatus::DownloadFailed);
    };
    if (!model())
        return abandon();

    const QString program = programName(*model());
    const QString exe = m_appDir + program;

    m_runningApp = FindRunningApp(removeSlashes(model() ? model()->macName : QString()));
    if (!m_runningApp.isEmpty()) {
        QMessageBox::information(nullptr, tr("提示"), tr("应用%1运行中，请关闭").arg(m_runningApp), QMessageBox::Ok);
        qDebug() << "已经运行！请关闭后再运行";
        QTimer::singleShot(500, this, SLOT(Extrall_ZIPFile()));
        return;
    }
    if (!model())
        return abandon();

    // The installed application stays as it is until the new package has passed every check:
    // the unpack replaces it only then.
    if (!QFile::exists(zip)) {
        SetMainStatus(MainStatus::PackageDeleted);
        SetTilesDisabled(false);
        return;
    }
    const QString expectedMd5 = textOf(model()->entry, "fileMd5");
    if (!expectedMd5.isEmpty() && expectedMd5 != FileMd5(zip)) {
        // Left for the automatic download that follows, which replaces it.
        SetMainStatus(QFile::exists(zip) ? MainStatus::PackageZipTampered : MainStatus::PackageDeleted);
        return;
    }
    if (!model())
        return abandon();
    auto refuse = [&] {
        dropZip();
        SetMainStatus(MainStatus::DownloadFailed);
        SetTilesDisabled(false);
    };
    // One more download when the program is missing, then the failure.
    auto lacksProgram = [&] {
        dropZip();
        if (m_missingProgramRetries < 1) {
            ++m_missingProgramRetries;
            StartAppDownload(model()->pcUrl, m_appDir);
        } else {
            refuse();
        }
    };
    // Unchecked code is not started: without the catalogue's MD5 the package must have come over
    // verified HTTPS.
    if (expectedMd5.isEmpty() && !m_downloadSecure) {
        qDebug() << "[unpack] package without MD5 came over plain HTTP; refused";
        return refuse();
    }

    QCoreApplication::processEvents();
    if (!model())
        return abandon();
    QString error;
    QStringList files;
    if (!PackageZip::filePaths(zip, &files, &error)) {
        qDebug() << "[unpack] refused:" << error;
        return refuse();
    }
    // The program at the top level, among the paths the unpack writes.
    if (!files.contains(program)) {
        qDebug() << "[unpack] package lacks" << program;
        return lacksProgram();
    }
    if (!PackageZip::extractAll(zip, m_appDir, &error, program)) {
        qDebug() << "[unpack] refused:" << error;
        return refuse();
    }
    const QFileInfo unpackedProgram(exe);
    if (!unpackedProgram.isFile() || unpackedProgram.isSymLink()) {
        qDebug() << "[unpack] no program file after unpacking:" << exe;
        return lacksProgram();
    }

    const QString md5 = FileMd5(exe);
    MachineInfo *unpacked = model();
    if (!unpacked)
        return abandon();
    unpacked->appMd5 = md5;
    {
        AppSettings records(kRecordGroup);
        const QString entry = QString::fromUtf8(QJsonDocument(unpacked->entry).toJson(QJsonDocument::Compact));
        records.setValue(selectedModelSettingsKey(), compressToHex(md5 + kRecordSeparator + entry));
        records.sync();
    }
    m_missingProgramRetries = 0;
    SetMainStatus(MainStatus::AppStarting);
    OpenModelApp();
    QTimer::singleShot(1000, this, [zip, identity] {
        // DeleteZipHandler
        const bool removed = removeZip(zip, identity);
        qDebug() << "DEL ZIP FILE:::::" << (removed ? "true" : "false");
    });
    SetTilesDisabled(false);
}

// Hashes a file as lower-case hex. One that cannot be opened gives the MD5 of no data, not an
// empty string, so callers cannot recognise the failure by an empty result.
QString MainWindow::FileMd5(QString path)
{
    // Lets the window react before a long read. Callers must look up model pointers again
    // afterwards.
    QCoreApplication::processEvents();
    QCryptographicHash hash(QCryptographicHash::Md5);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // Read in pieces: packages are never held whole in memory.
        QByteArray piece(1 << 20, Qt::Uninitialized);
        qint64 n;
        // read() returns 0 at the end and -1 on an error, and both end the loop. A piece is at
        // most 1048576 bytes, so the cast to int loses nothing.
        while ((n = file.read(piece.data(), piece.size())) > 0)
            hash.addData(piece.constData(), int(n));
        file.close();
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Goes by name alone; the version noted with it is for GetSkippedVersion().
bool MainWindow::IsUpgradeSkipped(QString name)
{
    for (const auto &pair : qAsConst(m_skippedUpgrades)) {
        if (pair.first == name)
            return true;
    }
    return false;
}

QString MainWindow::GetSkippedVersion(QString name)
{
    for (const auto &pair : qAsConst(m_skippedUpgrades)) {
        if (pair.first == name)
            return pair.second;
    }
    return QString();
}

void MainWindow::RemoveSkippedUpgrade(QString name)
{
    for (int i = 0; i < m_skippedUpgrades.size(); ++i) {
        if (m_skippedUpgrades.at(i).first == name) {
            m_skippedUpgrades.removeAt(i);
            // Leaves at once, because removeAt() has shifted the indexes the loop counts on.
            return;
        }
    }
}
