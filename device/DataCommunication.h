#pragma once

#include "DeviceTimings.h"
#include "HidFrame.h"

#include <QList>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>

class BufDataProce;

// Send queue: one packet (a frame) and its command byte per entry, always changed together
// under g_sendListLock, held only for the moment of each access. The front entry is the
// request in flight; only an answer removes it.
extern QList<QList<uchar>> g_sendList;
extern QList<int> g_cmdList;
extern std::mutex g_sendListLock;

// Worker thread of one connection to an opened device: identifies the device (normal mode) or
// transfers the firmware images (firmware mode, g_firmwareUpdating). Reports by signals only.
class DataCommunication : public QThread
{
    Q_OBJECT

public:
    explicit DataCommunication(QObject *parent = nullptr);
    ~DataCommunication() override;

    // GUI thread, before start(): queue the system information request.
    bool ReadSystemInfo();
    void QueueReadCmd(int cls, int cmd, int target, int arg);
    void RemoveFirstPacket();
    // GUI thread: empties the queue and asks the loop to end after the current step; never waits.
    // From then on the worker reports nothing and changes no state of the window's: an answer
    // still on its way is dropped.
    void StopThread();
    bool stopRequested() const { return m_stop; }

    // Frame assembly from the input report; the assembler belongs to the worker's thread.
    bool TakeInputReport();
    int AssembleFrame(int n);
    int ParseFrame();
    int ParseSystemData();

    // Normal mode: one exchange of the front request per step.
    void RunDataStep();
    bool SendData();
    bool ReceiveData();

    // Firmware mode: one frame and its answer per step.
    void RunHexStep();
    int SendHexData();
    int ReceiveHexData();

    // Firmware jobs (DataCommunicationJobs.cpp): each call advances its job from its stage and
    // queues one or more frames.
    void QueueConnectUsb();
    void QueueMcuUpdate();
    void QueueDspUpdate();
    void QueuePanUpdate();
    void QueueA2bUpdate();

protected:
    void run() override;

signals:
    void USB_Closed();
    void readSysDataOver();
    void submitPersent(int value);
    void closeUpDateHex();
    void showHexProcess(const QString &text);
    // Blocking: one try to open the restarted device on g_usbPort, setting g_usbConnected when
    // it opened. Asked again while it fails, within the reopen bound.
    void ReOpenUSB();

private:
    static constexpr int FrameBufferSize = 400;
    static constexpr int StagingSize = 64;

    int frontCommand() const;
    bool takeFront(int *cmd, QList<uchar> *packet) const;
    void resetAssembler();
    float secondsSinceStepStart();
    // Sleeps, but wakes early once the worker is asked to stop.
    void pause(int ms);
    // Normal mode: the device failed us, unless the link was ended from this side (a stop,
    // or the window closing the device, which clears g_usbConnected first).
    void reportLost();
    // The device restarts after an update-start command: close it, wait the pause, then have
    // the window look for it on its port (ReOpenUSB, blocking) until it is open or the reopen
    // bound is over; USB_Closed then.
    void awaitRestart();
    void queueFrame(int cmd, int len, bool last = false, int n = 0);
    void setRequestHeader(int target);
    void queuePartJob(int &stage, QByteArray &image, int target, bool laterPartLeft);

    BufDataProce *m_bufData = nullptr;
    int m_frameEnd = 0;
    uchar m_frame[FrameBufferSize] = {};
    uchar m_staging[StagingSize] = {};
    bool m_synced = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_stopLock; // orders StopThread against the effects of an answer
    int m_syncCount = 0;
    int m_frameFill = 0;
    std::chrono::steady_clock::time_point m_stepStart;
    std::chrono::steady_clock::time_point m_now;
    float m_elapsed = 0.0f;
    std::mutex m_mutex;
    int m_answered = 0;
    int m_currentCmd = 0;

    DeviceTimings m_timings;
    QStringList m_modelVersions; // mcuVersion of each catalogue row, taken by ReadSystemInfo
};
