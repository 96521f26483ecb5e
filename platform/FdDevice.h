#pragma once

#include "HidDevice.h"

#include <atomic>
#include <chrono>

#include <sys/types.h>

namespace platform {

// What both backends share: one descriptor, waited on together with a wake-up eventfd so
// that close() and cancel() from another thread end a wait at once.
class FdDevice : public HidDevice
{
public:
    ~FdDevice() override;

    // One whole report within timeoutMs, through writeOnce.
    Status write(const uchar *report, int timeoutMs) override;
    void cancel() override;
    void close() override;
    bool isOpen() const override;
    QString path() const override;

protected:
    // Milliseconds left of a time limit, for loops that wait more than once.
    class Deadline
    {
    public:
        explicit Deadline(int ms)
            : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0)) {}
        // Rounded up: a wait for what is left never ends before the limit.
        int left() const
        {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now()).count();
            return ms > 0 ? int(ms) : 0;
        }

    private:
        std::chrono::steady_clock::time_point m_end;
    };

    // Takes ownership of fd (non-blocking).
    FdDevice(int fd, const QString &path);

    // Waits until fd shows one of events: Ok when it does, else why not. A hang-up without
    // the wanted event marks the device disconnected.
    Status waitFor(short events, int timeoutMs);
    void markDisconnected();
    bool isDisconnected() const { return m_disconnected.load(); }
    int fd() const { return m_fd; }
    // Status for a failed system call on fd, errno given.
    Status failure(int error, const char *what);
    // One non-blocking write of a whole report: what write(2)/send(2) return, errno set.
    virtual ssize_t writeOnce(const uchar *report) = 0;
    // One non-blocking read of at most ReportSize bytes: what read(2)/recv(2) return, errno set.
    virtual ssize_t readOnce(uchar *raw) = 0;
    // Waits for one message within timeoutMs and reads it into raw (ReportSize bytes);
    // Ok with its length in n.
    Status readMessage(uchar *raw, int timeoutMs, ssize_t &n);

private:
    void wake();

    const int m_fd;
    int m_wakeFd = -1;
    const QString m_path;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_disconnected{false};
    std::atomic<unsigned> m_cancelCount{0};
};

} // namespace platform
