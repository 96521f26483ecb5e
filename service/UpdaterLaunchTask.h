#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class CheckUpgrade;

// Starts the updater copy once, on a pool thread: builds its five arguments (the equipment id
// takes a while), starts it detached, then emits CheckUpgrade::closeapp, or has the GUI thread
// show the failure box. The owner waits for the task before it goes.
class UpdaterLaunchTask
{
public:
    UpdaterLaunchTask(const QJsonObject &update, const QString &updaterPath, CheckUpgrade *owner);

    void run();

    // The updater's command line: the update object as compact JSON (keys in order, non-ASCII
    // as it is), the program file, the download-log address, its form body, the language.
    static QStringList arguments(const QJsonObject &update, const QString &programPath, const QString &baseUrl,
                                 const QString &machineId, int languageId);
    // The updater's language number: 2 English, 4 Spanish, 1 otherwise (Chinese).
    static int updaterLanguage(int languageId);
    // Whether this user may replace the program file: its folder writable and searchable.
    // Without it the updater could only fail, after the launcher had closed.
    static bool programFolderWritable(const QString &programPath, QString *why);

private:
    QJsonObject m_update;
    QString m_updaterPath;
    CheckUpgrade *m_owner;
    // Taken on the GUI thread, which may change them meanwhile.
    int m_languageId;
    QString m_programPath;
    QString m_baseUrl;
};
