#pragma once

#include <QByteArray>
#include <QString>

// Replaces a program file so that there is a complete, runnable program at its path at every
// moment, whenever the process is killed:
//   writeNew      the new program beside it (same folder), executable, synced
//   makeBackup    the old one as a hard link (a copy where links fail), synced
//   commit        rename the new file over the program path: one atomic step
//   rollback      rename the backup back over the program path (the old program returns)
//   removeBackup  once the new program has started
// Leftovers of a killed run (the new file, the backup) are replaced by the next run.
class ProgramReplacer
{
public:
    explicit ProgramReplacer(const QString &programPath);

    QString programPath() const { return m_program; }
    QString newPath() const { return m_new; }
    QString backupPath() const { return m_backup; }

    bool writeNew(const QByteArray &program, QString *error);
    bool makeBackup(QString *error);
    bool commit(QString *error);
    bool rollback(QString *error);
    bool removeBackup(QString *error);
    // Removes a new file that was never committed.
    void discardNew();
    // Why the last writeNew or makeBackup failed.
    enum class Problem { Unwritable, NoRoom, NotAFile, Link };
    // NoRoom: disk full, quota, file size limit. NotAFile, Link: what is at the program path.
    Problem problem() const;

private:
    bool syncFolder(QString *error) const;

    QString m_program;
    QString m_folder;
    QString m_new;
    QString m_backup;
    int m_errorNumber = 0;
    Problem m_pathProblem = Problem::Unwritable;
};
