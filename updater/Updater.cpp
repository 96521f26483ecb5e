/*
 * Carries out one update as a chain of steps driven by the event loop: take the lock, download the
 * package, wait until the program has exited, install, start the new program, watch it for a
 * while, send the download log. m_step names the current step, and the reply handlers compare it
 * to ignore late signals. m_atPath records which program lies at the path and picks the failure
 * text. Problems that stop the chain lead to fail, which may start the program again and finishes
 * through end; cancel stops the chain from outside.
 */
#include "Updater.h"

#include "PackageReader.h"
#include "ProcessList.h"
#include "UpdaterTimings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {

void step(const QString &text)
{
    qInfo("[updater] %s", qPrintable(text));
}

// The system's roots plus those of KELVO_CA_FILE, as the launcher trusts them. Setting a list
// replaces the system roots, so they go into it.
QSslConfiguration trustedConfiguration()
{
    // Read once: the download and the log use the same roots.
    static const QList<QSslCertificate> roots = [] {
        const QString caFile = qEnvironmentVariable("KELVO_CA_FILE");
        if (caFile.isEmpty())
            return QList<QSslCertificate>();
        QFile file(caFile);
        const QList<QSslCertificate> extra = file.open(QIODevice::ReadOnly)
                                                 ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
                                                 : QList<QSslCertificate>();
        // A file that is missing, unreadable or without PEM certificates ends up here alike, and
        // the default roots stay in force.
        if (extra.isEmpty()) {
            step(QStringLiteral("KELVO_CA_FILE %1 holds no certificate: not used").arg(caFile));
            return QList<QSslCertificate>();
        }
        step(QStringLiteral("KELVO_CA_FILE %1: its certificates are trusted too").arg(caFile));
        return QSslConfiguration::systemCaCertificates() + extra;
    }();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!roots.isEmpty())
        config.setCaCertificates(roots);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

QNetworkRequest request(const QUrl &url, int timeoutMs)
{
    QNetworkRequest r(url);
    r.setSslConfiguration(trustedConfiguration());
    // HTTPS to HTTPS only.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Counts time without any transfer, not the whole request: a slow download goes on as long as
    // bytes keep coming.
    r.setTransferTimeout(timeoutMs);
    return r;
}

} // namespace

Updater::Updater(const UpdaterArguments &arguments, const UpdaterTexts &texts, QObject *parent)
    : QObject(parent)
    , m_args(arguments)
    , m_texts(texts)
    , m_replacer(arguments.programPath)
{
    // One timer serves waitForExit, watch and restartProgram in turn. Each drops the previous
    // handler with disconnect() before connecting its own, otherwise both would run on a tick.
    m_poll.setInterval(100);
}

Updater::~Updater()
{
    if (m_reply)
        m_reply->abort();
}

void Updater::start()
{
    // The lock comes first: without it neither stale scratch folders nor the program may be
    // touched. On false, takeLock has already reported the failure.
    if (!takeLock())
        return;
    for (const QString &stale : m_work.removeStale())
        step(QStringLiteral("removed the stale scratch folder %1").arg(stale));
    download();
}

void Updater::refuse(const QString &detail)
{
    // When another updater holds the lock, that is reported instead of the bad arguments, and no
    // program is started beside it.
    if (takeLock())
        fail(m_texts.badArguments, detail);
}

bool Updater::takeLock()
{
    QString why;
    switch (m_lock.take(&why)) {
    case UpdaterLock::Taken:
        return true;
    case UpdaterLock::HeldByAnother:
        // That updater looks after the program: this one starts nothing.
        fail(m_texts.anotherUpdate, why, Restart::No);
        return false;
    case UpdaterLock::Unavailable:
        fail(m_texts.noLock, why);
        return false;
    }
    return false;
}

void Updater::download()
{
    m_step = Step::Downloading;
    emit status(m_texts.downloading);
    step(QStringLiteral("downloading %1").arg(m_args.packageUrl.toString()));
    m_package.setFileName(m_work.filePath(QStringLiteral("package")));
    if (!m_work.isValid() || !m_package.open(QIODevice::WriteOnly)) {
        fail(m_texts.downloadFailed, QStringLiteral("no scratch folder"));
        return;
    }
    // sendLog posts through this object too. That holds because it is called only after a package
    // was installed, hence after download.
    m_network = new QNetworkAccessManager(this);
    m_reply = m_network->get(request(m_args.packageUrl, kStallMs));
    // Nothing here ignores the errors, so Qt ends the request and downloadFinished follows; the
    // flag lets it name the certificate as the cause.
    connect(m_reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
        m_sslFailed = true;
        for (const QSslError &e : errors)
            step(QStringLiteral("certificate refused: %1").arg(e.errorString()));
    });
    // Data goes to the file as it arrives, which keeps a large package out of memory. Aborting
    // after a failed write makes the reply finish with an error, so downloadFinished reports it
    // like other download failures.
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        if (m_package.write(m_reply->readAll()) < 0)
            m_reply->abort();
    });
    connect(m_reply, &QNetworkReply::downloadProgress, this, &Updater::progress);
    connect(m_reply, &QNetworkReply::finished, this, &Updater::downloadFinished);
}

void Updater::downloadFinished()
{
    QNetworkReply *reply = m_reply;
    reply->deleteLater();
    if (m_step != Step::Downloading)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Takes what readyRead has not yet handed over. The flush forces buffered data out, so a full
    // disk shows here and not later as a damaged package.
    const bool written = m_package.write(reply->readAll()) >= 0 && m_package.flush();
    const qint64 size = m_package.size();
    m_package.close();
    if (m_sslFailed) {
        fail(m_texts.untrusted, reply->errorString());
        return;
    }
    // Only a plain 200 counts: after a 404 the file may hold the server's error page. The status
    // is 0 when no HTTP answer came.
    if (reply->error() != QNetworkReply::NoError || status != 200 || !written) {
        fail(m_texts.downloadFailed, QStringLiteral("HTTP %1, %2").arg(status).arg(reply->errorString()));
        return;
    }
    step(QStringLiteral("downloaded %1 bytes").arg(size));
    waitForExit();
}

void Updater::waitForExit()
{
    m_step = Step::Waiting;
    emit status(m_texts.waiting);
    step(QStringLiteral("waiting for %1 to exit").arg(m_args.programPath));
    m_since.start();
    m_poll.disconnect();
    connect(&m_poll, &QTimer::timeout, this, [this] {
        if (ProcessList::runningFrom(m_args.programPath).isEmpty()) {
            m_poll.stop();
            install();
        } else if (m_since.elapsed() > g_updaterTimings.exitWaitMs) {
            m_poll.stop();
            // It is still running: nothing to start again.
            fail(m_texts.stillRunning, QStringLiteral("still running after %1 ms").arg(m_since.elapsed()),
                 Restart::No);
        }
    });
    m_poll.start();
}

void Updater::install()
{
    m_step = Step::Installing;
    emit status(m_texts.installing);
    QByteArray program;
    QString why;
    const PackageReader::Result kind = PackageReader::programFrom(m_package.fileName(), m_work.path(), &program, &why);
    if (kind != PackageReader::Ok) {
        fail(kind == PackageReader::Damaged ? m_texts.damaged : m_texts.wrongKind, why);
        return;
    }
    // Until commit the program path still holds the old program, so a failure before it needs no
    // rollback.
    step(QStringLiteral("writing %1").arg(m_replacer.newPath()));
    if (!m_replacer.writeNew(program, &why)) {
        fail(writeFailure(), why);
        return;
    }
    step(QStringLiteral("backing up %1").arg(m_replacer.backupPath()));
    if (!m_replacer.makeBackup(&why)) {
        const QString reason = writeFailure();
        m_replacer.discardNew();
        fail(reason, why);
        return;
    }
    step(QStringLiteral("replacing %1").arg(m_args.programPath));
    if (!m_replacer.commit(&why)) {
        m_replacer.discardNew();
        m_replacer.removeBackup(&why);
        fail(m_texts.notWritable, why);
        return;
    }
    // From here on a failure has to reckon with the new program: m_atPath selects the message, and
    // m_installed makes afterFailure send the download log.
    m_atPath = AtPath::New;
    m_installed = true;
    step(QStringLiteral("replaced %1").arg(m_args.programPath));
    startProgram();
}

QString Updater::writeFailure() const
{
    switch (m_replacer.problem()) {
    case ProgramReplacer::Problem::NoRoom:
        return m_texts.diskFull;
    case ProgramReplacer::Problem::Link:
        return m_texts.programIsLink;
    case ProgramReplacer::Problem::NotAFile:
        return m_texts.noProgramFile;
    case ProgramReplacer::Problem::Unwritable:
        break;
    }
    return m_texts.notWritable;
}

void Updater::startProgram()
{
    m_step = Step::Watching;
    emit status(m_texts.starting);
    if (!QProcess::startDetached(m_args.programPath, QStringList(), QFileInfo(m_args.programPath).absolutePath(),
                                 &m_startedPid)) {
        step(QStringLiteral("%1 cannot be started").arg(m_args.programPath));
        // rollback comes before fail: it sets m_atPath, from which fail builds the message, and
        // fail may start whatever lies at the path.
        rollback();
        fail(m_texts.notStarted, QStringLiteral("exec failed"));
        return;
    }
    step(QStringLiteral("started %1 as %2").arg(m_args.programPath).arg(m_startedPid));
    watch();
}

void Updater::watch()
{
    m_since.start();
    m_poll.disconnect();
    connect(&m_poll, &QTimer::timeout, this, [this] {
        if (ProcessList::isAlive(m_startedPid)) {
            if (m_since.elapsed() >= kStartWatchMs) {
                m_poll.stop();
                step(QStringLiteral("%1 still runs after %2 ms").arg(m_startedPid).arg(m_since.elapsed()));
                // It runs: the backup goes, then the service hears of the download.
                QString why;
                if (!m_replacer.removeBackup(&why))
                    step(why);
                // Released only after the backup is dealt with. A later updater uses the same
                // backup name, and this one could otherwise delete the backup that the other has
                // just made.
                m_lock.release();
                m_installed = false;
                sendLog([this] { succeed(); });
            }
            return;
        }
        // The process ended before the watch time was over. That counts as a failed start whatever
        // its exit code, so a program that quits at once with code 0 is rolled back too.
        m_poll.stop();
        rollback();
        fail(m_texts.notStarted, QStringLiteral("ended within %1 ms").arg(m_since.elapsed()));
    });
    m_poll.start();
}

void Updater::rollback()
{
    QString why;
    // If this fails, m_atPath stays New, and fail then uses the text for a new program that was
    // kept.
    if (m_replacer.rollback(&why)) {
        m_atPath = AtPath::Restored;
        step(QStringLiteral("restored %1").arg(m_args.programPath));
    } else {
        step(why);
    }
}

void Updater::sendLog(std::function<void()> then)
{
    m_step = Step::Logging;
    step(QStringLiteral("sending the download log to %1").arg(m_args.logUrl.toString()));
    QNetworkRequest r = request(m_args.logUrl, kLogPostMs);
    r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    m_reply = m_network->post(r, m_args.logForm);
    // The continuation runs after a failed post as well as after a good one; a cancel in between
    // changes m_step and so drops it.
    connect(m_reply, &QNetworkReply::finished, this, [this, then, reply = m_reply.data()] {
        reply->deleteLater();
        if (m_step != Step::Logging)
            return;
        // The log is a courtesy to the service: its failure does not stop the update.
        step(QStringLiteral("download log: HTTP %1 %2")
                 .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
                 .arg(reply->error() == QNetworkReply::NoError ? QString() : reply->errorString()));
        then();
    });
}

// A successful run closes with finished(true); end and its ended signal belong to the failure
// path.
void Updater::succeed()
{
    m_step = Step::Done;
    step(QStringLiteral("done"));
    emit status(m_texts.done);
    emit finished(true, m_texts.done);
}

void Updater::fail(const QString &reason, const QString &detail, Restart restart)
{
    m_step = Step::Done;
    m_poll.stop();
    // The program at the path is final: a later update may go ahead while this failure is shown.
    m_lock.release();
    QString message;
    switch (m_atPath) {
    case AtPath::Old:
        message = m_texts.failed.arg(reason);
        break;
    case AtPath::Restored:
        message = m_texts.failedRestored.arg(reason);
        break;
    case AtPath::New:
        message = m_texts.failedNewKept.arg(reason, QDir::toNativeSeparators(m_args.programPath));
        break;
    }
    step(QStringLiteral("failed: %1 (%2)").arg(message, detail));
    emit status(message);
    // finished comes before the restart and the log, so this object still has work to do after it,
    // until ended.
    emit finished(false, message);
    if (restart == Restart::Yes)
        restartProgram();
    else
        afterFailure();
}

void Updater::restartProgram()
{
    const QString path = m_args.programPath;
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        step(QStringLiteral("no program to start again"));
        afterFailure();
        return;
    }
    // The launcher ends a few seconds after the hand-over: one program at a time.
    m_since.start();
    m_poll.disconnect();
    const auto check = [this, path] {
        // The same test runs at once and then on each tick. While something still runs from the
        // path it waits, and after exitWaitMs it gives up without a second start.
        if (!ProcessList::runningFrom(path).isEmpty()) {
            if (m_since.elapsed() <= g_updaterTimings.exitWaitMs)
                return;
            m_poll.stop();
            step(QStringLiteral("%1 still runs: not started again").arg(path));
            afterFailure();
            return;
        }
        m_poll.stop();
        qint64 pid = 0;
        if (QProcess::startDetached(path, QStringList(), QFileInfo(path).absolutePath(), &pid))
            step(QStringLiteral("started %1 again as %2").arg(path).arg(pid));
        else
            step(QStringLiteral("%1 cannot be started again").arg(path));
        afterFailure();
    };
    connect(&m_poll, &QTimer::timeout, this, check);
    // Started before the direct call of check, which stops the timer when it is done. The other
    // way round, the timer would run on after the work was finished.
    m_poll.start();
    // Most often nothing runs from there any more: at once.
    check();
}

void Updater::afterFailure()
{
    // An installed package was downloaded: the service hears of it even when it did not start.
    if (m_installed) {
        // Cleared first so that the log goes out once; end follows when the reply has finished.
        m_installed = false;
        sendLog([this] { end(); });
        return;
    }
    end();
}

void Updater::end()
{
    step(QStringLiteral("nothing more to do"));
    m_ended = true;
    emit ended();
}

void Updater::cancel()
{
    const Step was = m_step;
    // Set before abort, which emits finished at once: the reply handlers then see a step that is
    // not theirs and return, so a cancelled download is not reported as failed.
    m_step = Step::Done;
    m_poll.stop();
    if (m_reply)
        m_reply->abort();
    QString why;
    if (was == Step::Watching) {
        // The new program runs: it stays.
        m_replacer.removeBackup(&why);
        step(QStringLiteral("cancelled: the new program runs"));
    } else if (was == Step::Downloading || was == Step::Waiting) {
        // Both steps come before install, so nothing at or beside the program path has been
        // written yet.
        step(QStringLiteral("cancelled: %1 untouched").arg(m_args.programPath));
    }
}
