#include "UpdaterLaunchTask.h"

#include "AppGlobals.h"
#include "CheckUpgrade.h"
#include "PrivateFolder.h"
#include "ServiceEndpoint.h"
#include "SharedHelpers.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>

UpdaterLaunchTask::UpdaterLaunchTask(const QJsonObject &update, const QString &updaterPath, CheckUpgrade *owner)
    : m_update(update)
    , m_updaterPath(updaterPath)
    , m_owner(owner)
    , m_languageId(g_languageId)
    , m_programPath(QCoreApplication::applicationFilePath())
    , m_baseUrl(serviceBaseUrl())
{
}

int UpdaterLaunchTask::updaterLanguage(int languageId)
{
    if (languageId == LanguageType::English)
        return 2;
    if (languageId == LanguageType::Spanish)
        return 4;
    return 1;
}

bool UpdaterLaunchTask::programFolderWritable(const QString &programPath, QString *why)
{
    // The permissions of this user, not the mode bits alone.
    const QFileInfo folder(QFileInfo(programPath).absolutePath());
    if (folder.isDir() && folder.isWritable() && folder.isExecutable())
        return true;
    *why = QStringLiteral("%1 cannot be written by this user").arg(folder.filePath());
    return false;
}

QStringList UpdaterLaunchTask::arguments(const QJsonObject &update, const QString &programPath,
                                         const QString &baseUrl, const QString &machineId, int languageId)
{
    // The values go into the form as they are: the service expects them unencoded.
    const QString form = QStringLiteral("type=2&collectionName=Kelvo&originVersion=") + kAppVersion
                         + QStringLiteral("&equipmentId=") + machineId;
    // The order is part of the contract: no argument carries a name, so position alone tells them
    // apart.
    return {QString::fromUtf8(QJsonDocument(update).toJson(QJsonDocument::Compact)),
            QDir::fromNativeSeparators(programPath),
            baseUrl + QStringLiteral("api/v1/machine/saveCollectionDownloadLog"),
            form,
            QString::number(updaterLanguage(languageId))};
}

void UpdaterLaunchTask::run()
{
    // getMachineId runs external commands and can block, so it is done first and the file check
    // below stays directly ahead of the start.
    const QStringList args = arguments(m_update, m_programPath, m_baseUrl, getMachineId(), m_languageId);
    // Only a copy that is ours alone is started: anything else in its place may not be our updater.
    QString why;
    bool started = platform::isOwnPrivateFile(m_updaterPath, &why);
    // The updater's own folder becomes its working directory. A true result means the process was
    // launched, not that the update succeeded.
    if (started)
        started = QProcess::startDetached(m_updaterPath, args, QFileInfo(m_updaterPath).absolutePath());
    else
        qDebug() << "[updater refused]" << why;
    qDebug() << "[updater start]" << m_updaterPath << (started ? "true" : "false");
    if (started) {
        emit m_owner->closeapp();
        return;
    }
    // Boxes belong to the GUI thread.
    QMetaObject::invokeMethod(m_owner, [] {
        // Runs when the owner's thread next handles its events; Qt drops the call if the owner is
        // destroyed before that.
        QMessageBox::information(nullptr, CheckUpgrade::tr("提示"), CheckUpgrade::tr("运行更新程序失败"));
    }, Qt::QueuedConnection);
}
