#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// A minimal simulated device for transport tests: NAME.attr + a listening NAME.sock. The
// first connection gets 0x01 and holds it, later ones get 0x00 and are closed. Runs its own
// thread, so the code under test may block in open() on the test thread.
class FakeHidPeer
{
public:
    FakeHidPeer(const QString &dir, const QString &name, const QString &ids = QStringLiteral("vendor=0x0483 product=0x5750 release=0x0200"));
    ~FakeHidPeer();

    bool start();
    // Closes every connection and removes both files, as an unplugged device.
    void stop();
    // Closes the holder's connection only; the device stays listed.
    void dropHolder();
    // Sends one message to the holder; false when nobody holds the device.
    bool send(const QByteArray &message);

    bool isHeld() const;
    int connections() const;             // connections accepted so far
    QList<QByteArray> received() const;  // messages from the holder, in order
    bool waitForReceived(int count, int timeoutMs) const;
    bool waitForHolder(bool held, int timeoutMs) const;

    QString path() const;

private:
    void run();
    void command(char c);

    QString m_dir;
    QString m_name;
    QString m_ids;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;

    mutable std::mutex m_lock; // everything below
    int m_holderFd = -1;
    int m_connections = 0;
    QList<QByteArray> m_received;
    QList<QByteArray> m_outgoing;
    bool m_dropRequested = false;
};
