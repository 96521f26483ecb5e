#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>
#include <QVariantList>

#include <type_traits>

// A signal spy for signals emitted on another thread (the device worker). QSignalSpy records
// on the emitting thread, so reading it from the test thread races the emitter. This one
// takes each emission through a queued connection: the records are made and read on the
// thread that owns the spy, in the order of emission, once its event loop has run.
//
//   QueuedSpy closed(worker, &DataCommunication::USB_Closed);
//   QVERIFY(closed.wait(2000));          // runs the event loop until one more arrives
//   QCOMPARE(closed.count(), 1);
//
// Signals with Qt's private tag argument (QThread::finished) are not for this spy: wait on
// the thread itself.
class QueuedSpy : public QObject
{
public:
    template<typename Sender, typename Base, typename... Args>
    QueuedSpy(const Sender *sender, void (Base::*signal)(Args...))
    {
        connect(sender, signal, this, [this](Args... args) {
            m_records.append(QVariantList{QVariant::fromValue(std::decay_t<Args>(args))...});
        }, Qt::QueuedConnection);
    }

    int count() const { return m_records.size(); }
    bool isEmpty() const { return m_records.isEmpty(); }
    const QList<QVariantList> &records() const { return m_records; }
    QVariantList at(int i) const { return m_records.value(i); }
    QVariantList first() const { return m_records.value(0); }
    QVariantList last() const { return m_records.isEmpty() ? QVariantList() : m_records.last(); }

    // Runs the event loop until one more emission has been recorded; false after timeoutMs.
    bool wait(int timeoutMs = 5000) { return waitFor(count() + 1, timeoutMs); }

    // Runs the event loop until at least n emissions have been recorded.
    bool waitFor(int n, int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (count() < n && !deadline.hasExpired())
            QTest::qWait(5);
        return count() >= n;
    }
private:
    QList<QVariantList> m_records;
};
