#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// A tiny in-process stand-in for a device, for answers the simulator does not give: it answers
// each report it receives with the next scripted reply, or keeps sending one report over and
// over whatever arrives. Same files as a simulated device: NAME.attr and NAME.sock.
class ScriptedDevice
{
public:
    ScriptedDevice(const QString &dir, const QString &name);
    ~ScriptedDevice();

    // Data bytes (report bytes 1..64) of the answer to the next request not answered yet.
    void addReply(const QByteArray &data);
    // Sent every 2 ms from the first connection on, whatever arrives.
    void setBabble(const QByteArray &data);
    // Never takes a report, so writes to it stall once the socket buffer is full.
    void setStalled(bool stalled) { m_stalled = stalled; }
    // Each scripted reply goes out this long after its request arrived.
    void setReplyDelayMs(int ms) { m_replyDelayMs = ms; }

    bool start();
    QString path() const { return m_sock; }
    // Reports received so far, whole (65 bytes each).
    QList<QByteArray> requests() const;

private:
    void serve();
    void send(int fd, const QByteArray &data);

    QString m_attr;
    QString m_sock;
    int m_listen = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<int> m_replyDelayMs{0};
    mutable std::mutex m_lock;
    QList<QByteArray> m_replies;
    QByteArray m_babble;
    QList<QByteArray> m_requests;
};
