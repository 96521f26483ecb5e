#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Runs programs as another user (nobody, through setpriv) for a test run as root. The checkout
// may sit in a folder others cannot enter (root's 0700 home, mktemp -d), so whatever that user
// reads or executes is copied into a folder made for it, never reached through the checkout.
//
//   OtherUser other;
//   if (!other.unavailable().isEmpty())
//       QSKIP(qPrintable(other.unavailable()));
//   QVERIFY(other.isValid());
//   const QString program = other.copy(KELVO_STANDIN_EXE, "bin/standin");
//   process.setProcessEnvironment(other.environment(QProcessEnvironment::systemEnvironment()));
//   process.start(other.program(), other.arguments({program, "--send", ...}));
//
// The folder and its copies are root's (0755: the other user may enter and run, not change);
// home() is the other user's own, with its runtime folder in it. The destructor removes it all.
class OtherUser
{
public:
    static constexpr uid_t kUid = 65534;
    static constexpr gid_t kGid = 65534;

    OtherUser()
    {
        m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (::geteuid() != 0) {
            m_unavailable = QStringLiteral("needs root to run a process as another user");
            return;
        }
        if (m_setpriv.isEmpty()) {
            m_unavailable = QStringLiteral("needs setpriv to run a process as another user");
            return;
        }
        // The usual temporary folder, unless TMPDIR leads through a closed folder.
        QString base = QDir::tempPath();
        if (!blockedOnTheWay(base).isEmpty())
            base = QStringLiteral("/tmp");
        if (!blockedOnTheWay(base).isEmpty()) {
            m_unavailable = QStringLiteral("no temporary folder another user can enter (%1 is closed)")
                                .arg(blockedOnTheWay(base));
            return;
        }
        m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kelvo-other-XXXXXX"));
        m_valid = m_dir->isValid() && setMode(m_dir->path(), 0755) && !ownedFolder(QStringLiteral("home")).isEmpty()
                  && !ownedFolder(QStringLiteral("home/run")).isEmpty();
        // The certificate a test service is trusted by, where the other user can read it.
        const QString ca = QFile::decodeName(qgetenv("KELVO_CA_FILE"));
        if (m_valid && !ca.isEmpty()) {
            m_caFile = copy(ca, QStringLiteral("ca.pem"), 0644);
            m_valid = !m_caFile.isEmpty();
        }
        // A sanitizer's suppressions file, named by its options, likewise.
        m_tsanOptions = QString::fromLocal8Bit(qgetenv("TSAN_OPTIONS"));
        const QRegularExpressionMatch supp = QRegularExpression(QStringLiteral("suppressions=(\\S+)")).match(m_tsanOptions);
        if (m_valid && supp.hasMatch()) {
            const QString copied = copy(supp.captured(1), QStringLiteral("tsan.supp"), 0644);
            m_valid = !copied.isEmpty();
            m_tsanOptions.replace(supp.capturedStart(1), supp.capturedLength(1), copied);
        }
    }

    // Why no process can be run as the other user here (for QSKIP); empty when one can.
    QString unavailable() const { return m_unavailable; }
    // Available, and the folder, the home and the certificate's copy are in place.
    bool isValid() const { return m_unavailable.isEmpty() && m_valid; }

    QString path() const { return m_dir ? m_dir->path() : QString(); }
    QString home() const { return path() + QStringLiteral("/home"); }

    // Copies source to name inside the folder (parent folders made), with mode; the copy's path,
    // empty when that fails.
    QString copy(const QString &source, const QString &name, int mode = 0755) const
    {
        const QString target = path() + QLatin1Char('/') + name;
        const QString parent = QFileInfo(target).absolutePath();
        if (!m_dir || !QDir().mkpath(parent) || !setMode(parent, 0755))
            return QString();
        QFile::remove(target);
        if (!QFile::copy(source, target) || !setMode(target, mode))
            return QString();
        return target;
    }

    // A folder of the other user's own (0700) at name inside the folder; empty when that fails.
    QString ownedFolder(const QString &name) const
    {
        const QString folder = path() + QLatin1Char('/') + name;
        if (!m_dir || !QDir().mkpath(folder) || !setMode(folder, 0700)
            || ::chown(QFile::encodeName(folder).constData(), kUid, kGid) != 0)
            return QString();
        return folder;
    }

    // env for a process of the other user: its home, settings and runtime folders here, and the
    // certificate named by KELVO_CA_FILE and the suppressions named by TSAN_OPTIONS replaced by
    // the copies of the ones this process named when this object was made (export the test
    // service's environment first).
    QProcessEnvironment environment(QProcessEnvironment env) const
    {
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DOWNLOAD_DIR"), home() + QStringLiteral("/Downloads"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home() + QStringLiteral("/run"));
        if (env.contains(QStringLiteral("KELVO_CA_FILE")))
            env.insert(QStringLiteral("KELVO_CA_FILE"), m_caFile);
        if (env.contains(QStringLiteral("TSAN_OPTIONS")))
            env.insert(QStringLiteral("TSAN_OPTIONS"), m_tsanOptions);
        return env;
    }

    // setpriv, and its arguments that run command as the other user. setpriv becomes the
    // program itself: the process id is the command's.
    QString program() const { return m_setpriv; }
    QStringList arguments(const QStringList &command) const
    {
        return QStringList{QStringLiteral("--reuid=%1").arg(kUid), QStringLiteral("--regid=%1").arg(kGid),
                           QStringLiteral("--clear-groups")}
               + command;
    }

    // The first folder on the way to path that the other user cannot enter; empty when none.
    static QString blockedOnTheWay(const QString &path)
    {
        QString folder = QFileInfo(path).absoluteFilePath();
        for (;;) {
            struct stat st {};
            if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
                return folder;
            const mode_t bit = st.st_uid == kUid ? S_IXUSR : st.st_gid == kGid ? S_IXGRP : S_IXOTH;
            const bool enters = st.st_mode & bit;
            if (S_ISDIR(st.st_mode) && !enters)
                return folder;
            const QString parent = QFileInfo(folder).absolutePath();
            if (parent == folder)
                return QString();
            folder = parent;
        }
    }

private:
    static bool setMode(const QString &path, int mode)
    {
        return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
    }

    QString m_setpriv;
    QString m_unavailable;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_caFile;
    QString m_tsanOptions;
    bool m_valid = false;
};
