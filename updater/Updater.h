#pragma once

#include "ProgramReplacer.h"
#include "ScratchFolder.h"
#include "UpdaterArguments.h"
#include "UpdaterLock.h"
#include "UpdaterTexts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// The update, step by step, each step logged as "[updater] <step>":
//   take the one-updater lock, remove stale scratch folders -> download the package ->
//   wait until the program has exited -> check the package ->
//   write the new program beside the old, back the old one up, rename the new over it ->
//   start the new program -> watch it for a moment -> remove the backup (it started) or rename
//   the backup back (it did not) -> send the download log.
// The lock goes as soon as the program at the path is final (replaced, put back or untouched),
// so that a failure left on screen does not block the next update.
// After a failure the window says why and what is at the program path, and the program there
// is started again once the old one has exited (not when it never exits, nor when another
// updater holds the lock). Then "[updater] nothing more to do" and ended(). Closing the window
// after a failure does not cut that short.
// Every wait is bounded. cancel() (the window closed during the update, SIGTERM) stops at once:
// before the rename the program is untouched; the rename and the start are one step, and once
// the new program runs it stays.
class Updater : public QObject
{
    Q_OBJECT

public:
    Updater(const UpdaterArguments &arguments, const UpdaterTexts &texts, QObject *parent = nullptr);
    ~Updater() override;

    void start();
    // Arguments that cannot be used: fails without touching anything.
    void refuse(const QString &detail);
    void cancel();
    // After a failure: the program was started again (or not) and the download log sent.
    bool hasEnded() const { return m_ended; }

    // Bounds of the waits, in milliseconds; the wait for the program to exit is in
    // g_updaterTimings.
    static constexpr int kStallMs = 30000;       // no byte of the package for this long
    static constexpr int kLogPostMs = 10000;     // the download log gets no answer
    static constexpr int kStartWatchMs = 2000;   // the new program must still run after this

signals:
    void status(const QString &text);
    void progress(qint64 received, qint64 total);
    // ok: the new program runs. Otherwise message says why, in the window's language.
    void finished(bool ok, const QString &message);
    // After a failure, once nothing more is to be done.
    void ended();

private:
    enum class Step { Idle, Downloading, Waiting, Installing, Watching, Logging, Done };
    // What is at the program path, for the failure's text.
    enum class AtPath { Old, Restored, New };
    // After a failure: start the program at the path again, or not.
    enum class Restart { Yes, No };

    bool takeLock();
    void download();
    void downloadFinished();
    void waitForExit();
    void install();
    // The reason for the window when the new program cannot be written beside the old one.
    QString writeFailure() const;
    void startProgram();
    void watch();
    void rollback();
    void sendLog(std::function<void()> then);
    void fail(const QString &reason, const QString &detail, Restart restart = Restart::Yes);
    void restartProgram();
    void afterFailure();
    void end();
    void succeed();

    UpdaterArguments m_args;
    UpdaterTexts m_texts;
    ProgramReplacer m_replacer;
    UpdaterLock m_lock;
    Step m_step = Step::Idle;
    AtPath m_atPath = AtPath::Old;
    ScratchFolder m_work;
    QFile m_package;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_poll;
    QElapsedTimer m_since;
    qint64 m_startedPid = 0;
    bool m_sslFailed = false;
    bool m_installed = false;   // replaced, and the download log not yet sent
    bool m_ended = false;
};
