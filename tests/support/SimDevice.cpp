#include "SimDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Identity of a socket file, so that a re-created socket is told apart from the old one.
struct FileId
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // A re-created socket can get the inode number of the removed one; the change time then still
    // tells them apart.
    long ctimeSec = 0;
    long ctimeNsec = 0;
    // Two absent files compare equal, so callers that wait for a new socket test exists as well.
    bool operator==(const FileId &o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && ctimeSec == o.ctimeSec
            && ctimeNsec == o.ctimeNsec;
    }
};

FileId fileId(const QString &path)
{
    FileId id;
    struct stat st;
    // lstat() does not follow a symbolic link, and anything but a socket at this path counts as
    // absent.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.ctimeSec = long(st.st_ctim.tv_sec);
        id.ctimeNsec = st.st_ctim.tv_nsec;
    }
    return id;
}

// Polls done() about every 2 ms. The condition is tested before the clock, so a timeout of 0 still
// checks once. Pending events are handled between polls, so the caller's own slots may run during
// the wait.
template <typename F>
bool waitUntil(int timeoutMs, F done)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        if (done())
            return true;
        if (t.elapsed() >= timeoutMs)
            return false;
        // Like QTest::qWait: the test's own notifiers see the device come and go meanwhile.
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::msleep(2);
    }
}

// Counts flush entries by their literal text, without parsing, so it depends on the log having no
// space after the colon. A missing file counts as 0.
int countFlushes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return int(f.readAll().count("\"event\":\"flush\""));
}

} // namespace

SimDevice::SimDevice(const QString &dir, const QString &name)
    : m_dir(QDir(dir).absolutePath())
    , m_name(name)
{
    m_logDir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/kelvo-simlog-XXXXXX"));
    // Without a valid folder the path stays empty, and arguments() then leaves out --log.
    if (m_logDir->isValid())
        m_logPath = m_logDir->filePath(name + QStringLiteral(".log"));
}

SimDevice::~SimDevice()
{
    stop();
    delete m_process;
    delete m_logDir;
}

void SimDevice::setVersion(const QString &text) { m_version = text.isNull() ? QStringLiteral("") : text; }
void SimDevice::setSerial(const QString &text) { m_serial = text; }
void SimDevice::setIds(int vendor, int product, int release)
{
    m_vendor = vendor;
    m_product = product;
    m_release = release;
}
void SimDevice::setFrameUs(int us) { m_frameUs = us; }
void SimDevice::setEraseMs(int ms) { m_eraseMs = ms; }
void SimDevice::setRestartMs(int ms) { m_restartMs = ms; }
void SimDevice::setRefuseMs(int ms) { m_refuseMs = ms; }
void SimDevice::setLogPath(const QString &path) { m_logPath = path; }
void SimDevice::setPort(const QString &port) { m_port = port; }
void SimDevice::setNewNameOnRestart(bool on) { m_newNameOnRestart = on; }

void SimDevice::addOption(const QString &option, const QString &value)
{
    m_extra << option;
    // A null value marks an option without an argument; an empty but non-null value is still
    // passed on.
    if (!value.isNull())
        m_extra << value;
}

QString SimDevice::executable()
{
    return QStringLiteral(KELVO_SIMDEVICE_EXE);
}

QString SimDevice::currentName() const
{
    if (!m_newNameOnRestart)
        return m_name;
    // The names only count up, and the files of a later one (its attributes come first) may
    // show up before anyone looked at the one between.
    const QString prefix = m_name + QLatin1Char('-');
    const QStringList files = QDir(m_dir).entryList({prefix + QStringLiteral("*.attr"), prefix + QStringLiteral("*.sock")},
                                                    QDir::Files | QDir::System);
    for (const QString &file : files) {
        bool ok = false;
        const int k = file.mid(prefix.size()).section(QLatin1Char('.'), 0, 0).toInt(&ok);
        if (ok && k > m_renames)
            m_renames = k;
    }
    return m_renames == 0 ? m_name : prefix + QString::number(m_renames);
}

QString SimDevice::socketPath() const
{
    return m_dir + QLatin1Char('/') + currentName() + QStringLiteral(".sock");
}

QString SimDevice::attrPath() const
{
    return m_dir + QLatin1Char('/') + currentName() + QStringLiteral(".attr");
}

QStringList SimDevice::arguments() const
{
    auto hex = [](int v) { return QStringLiteral("0x%1").arg(v, 4, 16, QLatin1Char('0')); };
    QStringList args{QStringLiteral("--dir"), m_dir, QStringLiteral("--name"), m_name,
                     QStringLiteral("--vendor"), hex(m_vendor), QStringLiteral("--product"), hex(m_product),
                     QStringLiteral("--release"), hex(m_release),
                     QStringLiteral("--frame-us"), QString::number(m_frameUs),
                     QStringLiteral("--erase-ms"), QString::number(m_eraseMs),
                     QStringLiteral("--restart-ms"), QString::number(m_restartMs)};
    if (m_refuseMs > 0)
        args << QStringLiteral("--refuse-ms") << QString::number(m_refuseMs);
    if (!m_version.isNull())
        args << QStringLiteral("--version") << m_version;
    if (!m_serial.isEmpty())
        args << QStringLiteral("--serial") << m_serial;
    if (!m_logPath.isEmpty())
        args << QStringLiteral("--log") << m_logPath;
    if (!m_port.isEmpty())
        args << QStringLiteral("--port") << m_port;
    if (m_newNameOnRestart)
        args << QStringLiteral("--new-name-on-restart");
    return args + m_extra;
}

bool SimDevice::isRunning() const
{
    if (!m_process)
        return false;
    // QProcess notices the exit only in its event loop or in a wait; a zero wait polls it.
    if (m_process->state() == QProcess::Running)
        m_process->waitForFinished(0);
    return m_process->state() != QProcess::NotRunning;
}

qint64 SimDevice::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

int SimDevice::exitCode() const
{
    // A process ended by a signal has no exit code of its own, so it gives -1 too, as after the
    // forced kill in stop().
    if (!m_process || isRunning() || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

bool SimDevice::start(int timeoutMs)
{
    if (isRunning())
        return false;
    m_renames = 0;
    const FileId before = fileId(socketPath());
    delete m_process;
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    m_process->start(executable(), arguments());
    if (!m_process->waitForStarted(timeoutMs))
        return false;
    const QString sock = socketPath();
    const bool up = waitUntil(timeoutMs, [&] {
        const FileId now = fileId(sock);
        return (now.exists && !(now == before)) || !isRunning();
    });
    return up && isRunning();
}

bool SimDevice::stop(int timeoutMs)
{
    release();
    if (isRunning()) {
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(1000);
            // A killed process gets no chance to remove its files, so this is a failure whatever
            // is left on disk.
            return false;
        }
    }
    return !QFileInfo::exists(socketPath()) && !QFileInfo::exists(attrPath());
}

bool SimDevice::restart(int timeoutMs)
{
    if (!isRunning())
        return false;
    release();
    const QString sock = socketPath();
    const FileId before = fileId(sock);
    ::kill(pid_t(m_process->processId()), SIGUSR1);
    return waitUntil(timeoutMs, [&] {
        const QString nowSock = socketPath();
        const FileId now = fileId(nowSock);
        // Under a new name, only that name counts: the old socket's own identity says nothing.
        return now.exists && (m_newNameOnRestart ? nowSock != sock : !(now == before));
    });
}

bool SimDevice::waitForSocket(int timeoutMs) const
{
    // Under the name it comes back under.
    return waitUntil(timeoutMs, [&] { return fileId(socketPath()).exists; });
}

bool SimDevice::waitForSocketGone(int timeoutMs) const
{
    const QString sock = socketPath();
    // A very short absence can fall between two polls and go unseen; restart() compares identities
    // and does not have to catch the gap.
    return waitUntil(timeoutMs, [&] { return !fileId(sock).exists; });
}

int SimDevice::connectTo(const QString &socketPath, int timeoutMs, int *fd)
{
    *fd = -1;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    // Keeps one byte for the terminating zero that memset() left. With the 108 bytes of Linux, a
    // path of 107 bytes passes and one of 108 is refused.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    // Close-on-exec keeps the descriptor out of processes started later; a copy there would hold
    // the connection open after release().
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    pollfd p{s, POLLIN, 0};
    unsigned char byte = 0xFF;
    // Silence until the timeout, a connection closed without a byte, and a byte other than 0 or 1
    // all end as -1.
    if (::poll(&p, 1, timeoutMs) != 1 || ::recv(s, &byte, 1, 0) != 1 || byte > 1) {
        ::close(s);
        return -1;
    }
    // Only here does the descriptor pass to the caller, who must close it.
    if (byte == 1)
        *fd = s;
    else
        ::close(s);
    return byte;
}

bool SimDevice::hold(int timeoutMs)
{
    // Drops an earlier hold first, so the new connection does not compete with our own.
    release();
    int fd = -1;
    const int r = connectTo(socketPath(), timeoutMs, &fd);
    // connectTo() leaves fd at -1 unless the answer was 1, so isHeld() agrees with the result.
    m_holdFd = fd;
    return r == 1;
}

void SimDevice::release()
{
    if (m_holdFd >= 0) {
        ::close(m_holdFd);
        m_holdFd = -1;
    }
}

// Call it only while the process runs: processId() is 0 otherwise, and kill() with 0 signals the
// caller's whole process group. It also returns true when the process ends during the wait.
bool SimDevice::requestFlush(int timeoutMs)
{
    const int before = countFlushes(m_logPath);
    ::kill(pid_t(m_process->processId()), SIGUSR2);
    return waitUntil(timeoutMs, [&] { return countFlushes(m_logPath) > before || !isRunning(); });
}

QList<QJsonObject> SimDevice::log()
{
    QList<QJsonObject> out;
    if (m_logPath.isEmpty())
        return out;
    // The result is not needed: after a failed flush the log is read as far as it was written.
    if (isRunning())
        requestFlush(3000);
    QFile f(m_logPath);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        // Lines that do not parse to an object are left out.
        if (doc.isObject())
            out << doc.object();
    }
    return out;
}

QList<QJsonObject> SimDevice::select(const QList<QJsonObject> &entries, const QString &key, const QJsonValue &value)
{
    QList<QJsonObject> out;
    for (const QJsonObject &e : entries) {
        // The comparison includes the JSON type, so the number 1 does not match the string "1".
        // The order of the entries is kept.
        if (e.value(key) == value)
            out << e;
    }
    return out;
}
