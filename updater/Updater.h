#pragma once

#include "ProgramReplacer.h"
#include "UpdaterArguments.h"
#include "UpdaterTexts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// The update, step by step, each step logged as "[updater] <step>":
//   download the package -> wait until the program has exited -> check the package ->
//   write the new program beside the old, back the old one up, rename the new over it ->
//   send the download log -> start the new program -> watch it for a moment ->
//   remove the backup (it started) or rename the backup back (it did not).
// Every wait is bounded. cancel() (the window closed) stops at once: before the rename the
// program is untouched, after it the old program is put back, once the new one runs it stays.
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

    // Bounds of the waits, in milliseconds.
    static constexpr int kStallMs = 30000;       // no byte of the package for this long
    static constexpr int kExitWaitMs = 30000;    // the program still running after this long
    static constexpr int kLogPostMs = 10000;     // the download log gets no answer
    static constexpr int kStartWatchMs = 2000;   // the new program must still run after this

signals:
    void status(const QString &text);
    void progress(qint64 received, qint64 total);
    // ok: the new program runs. Otherwise message says why, in the window's language.
    void finished(bool ok, const QString &message);

private:
    enum class Step { Idle, Downloading, Waiting, Installing, Logging, Watching, Done };

    void download();
    void downloadFinished();
    void waitForExit();
    void install();
    void sendLog();
    void startProgram();
    void watch();
    void fail(const QString &reason, const QString &detail);
    void succeed();

    UpdaterArguments m_args;
    UpdaterTexts m_texts;
    ProgramReplacer m_replacer;
    Step m_step = Step::Idle;
    QTemporaryDir m_work;
    QFile m_package;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_poll;
    QElapsedTimer m_since;
    qint64 m_startedPid = 0;
    bool m_sslFailed = false;
};
