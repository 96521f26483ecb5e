#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

class QProcess;
class QTemporaryDir;

// One simulated DSP device (a kelvo-simdevice process) for a test.
//
//   SimDevice dev(simDir, "dsp1");        // simDir: short folder, e.g. a QTemporaryDir under /tmp
//   dev.setVersion("A1B2C3D4E5F");
//   dev.addOption("--reject", "0x3b@2");  // any option of the program, see tools/simdevice/SimOptions.h
//   QVERIFY(dev.start());                 // returns once dsp1.sock accepts connections
//   ... point KELVO_HID_SIM_DIR at simDir, run the code under test ...
//   QList<QJsonObject> rx = SimDevice::select(dev.log(), "dir", "in");
//
// Waits for the socket (start, restart, waitForSocket*, log) process pending events of the
// calling thread, like QTest::qWait.
// The destructor stops the process (SIGTERM: it removes its .sock and .attr) and drops a hold.
// The log is one JSON object per line; see tools/simdevice/SimLog.h for its fields.
class SimDevice
{
public:
    SimDevice(const QString &dir, const QString &name);
    ~SimDevice();
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // Options; they take effect at the next start().
    void setVersion(const QString &text);                   // up to 11 bytes; default A1B2C3D4E5F
    void setSerial(const QString &text);                    // up to 40 bytes; empty: no serial answer
    void setIds(int vendor, int product, int release);      // written to NAME.attr
    void setFrameUs(int us);                                // 1000: full-speed pacing; 0: none
    void setEraseMs(int ms);                                // delay of the 0x3A answer
    void setRestartMs(int ms);                              // socket absent this long on a restart (200)
    void setRefuseMs(int ms);                               // then there but refusing connects this long (0)
    void setLogPath(const QString &path);                   // default: a private temporary file;
                                                            // empty: no log at all
    void setPort(const QString &port);                      // port=P in NAME.attr; empty: none (the
                                                            // port is NAME)
    // Comes back from each restart as NAME-1, NAME-2, ... on the same port, as a hidraw node
    // comes back under a new number.
    void setNewNameOnRestart(bool on);
    void addOption(const QString &option, const QString &value = QString());
    QStringList arguments() const;                          // the full command line used by start()

    // Starts the program; true once NAME.sock accepts connections.
    bool start(int timeoutMs = 5000);
    // SIGTERM and wait; true when the process ended and its files are gone.
    bool stop(int timeoutMs = 5000);
    // Asks the running device to restart (close the holder, remove the socket, wait, listen again);
    // true once the socket has gone and come back.
    bool restart(int timeoutMs = 5000);
    bool isRunning() const;
    int exitCode() const;                                   // after the process ended; -1 before
    qint64 processId() const;                               // 0 when not running

    bool waitForSocket(int timeoutMs = 5000) const;
    bool waitForSocketGone(int timeoutMs = 5000) const;

    // Connects and keeps the connection, as another program holding the device would.
    // True when this connection got 0x01 (it now holds the device).
    bool hold(int timeoutMs = 1000);
    void release();
    bool isHeld() const { return m_holdFd >= 0; }

    QString directory() const { return m_dir; }
    QString name() const { return m_name; }                 // the name it was started under
    QString currentName() const;                            // the name it is (or comes back) under now
    QString socketPath() const;                             // the device path the HID layer reports,
    QString attrPath() const;                               // both of the current name
    QString logPath() const { return m_logPath; }
    static QString executable();

    // The log so far; a running device flushes its buffer first.
    QList<QJsonObject> log();
    static QList<QJsonObject> select(const QList<QJsonObject> &entries, const QString &key,
                                     const QJsonValue &value);

    // Connects to a device socket and reads its first byte: 1 (held), 0 (refused) or -1 (no answer
    // within timeoutMs / no socket). On 1 the open fd is returned in *fd, else *fd is -1.
    static int connectTo(const QString &socketPath, int timeoutMs, int *fd);

private:
    bool requestFlush(int timeoutMs);

    QString m_dir;
    QString m_name;
    QString m_version;
    QString m_serial;
    int m_vendor = 0x0483;
    int m_product = 0x5750;
    int m_release = 0x0200;
    int m_frameUs = 0;
    int m_eraseMs = 0;
    int m_restartMs = 200;
    int m_refuseMs = 0;
    QString m_port;
    bool m_newNameOnRestart = false;
    mutable int m_renames = 0;                              // restarts seen under a new name
    QString m_logPath;
    QStringList m_extra;
    QTemporaryDir *m_logDir = nullptr;
    QProcess *m_process = nullptr;
    int m_holdFd = -1;
    int m_flushes = 0;
};
