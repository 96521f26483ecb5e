#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace platform {

// One open HID device: the transport under the device link.
//
// Backends (one file each, picked at run time, the caller never sees which one runs):
//   - hidraw (HidrawDevice): /dev/hidrawN, found through sysfs;
//   - simulated (SimHidDevice): NAME.sock in the folder named by KELVO_HID_SIM_DIR. When that
//     variable is set, only simulated devices exist; hidraw is not looked at.
//
// Reports are always ReportSize (65) bytes: byte 0 is the report id (0x00 for our device, which
// uses no numbered reports), bytes 1..64 the data. A backend whose system call carries no id
// byte adds or strips it, so callers see the same layout in both directions.
//
// Threads: read() and write() are made by one thread at a time (the device worker, or the GUI
// thread while no worker runs). close(), cancel() and purge() may be called from any other
// thread at any moment, including while a read or write waits (a report drained by purge()
// is then simply not seen by the read). Use HidHandle to share one
// device between threads; it also keeps the object alive until a waiting call has returned.
//
// Disconnect: once the device is gone (unplugged, or a simulated device closed its end),
// every read() and write() returns Status::Disconnected at once, also one that was already
// waiting. After close(), every call returns Status::Closed at once.
class HidDevice
{
public:
    static constexpr int ReportSize = 65;

    // What an enumeration tells about one present device, without opening it.
    struct Info
    {
        QString path;        // what open() takes and what arrival/removal notifications carry
        quint16 vendorId = 0;
        quint16 productId = 0;
        quint16 release = 0; // release number (USB bcdDevice)
        // Where the device is plugged in. A path does not survive the device's restart (a
        // hidraw node comes back under another number while the old one is still open); the
        // port does, so a restarted device is found again by it. hidraw: the USB interface
        // folder above the HID device in sysfs (1-4:1.0); simulated: port=P of NAME.attr, else NAME.
        QString port;
    };

    enum class Status {
        Ok,           // the whole report was written / one report was read
        Timeout,      // nothing happened within the time limit; the device stays usable
        Cancelled,    // cancel() ended the wait; the device stays usable
        Disconnected, // the device is gone; only close() is left to do
        Closed,       // close() was called on this object
        Failed,       // any other I/O error (logged); treat as a lost device
    };

    virtual ~HidDevice();

    // The folder of simulated devices (KELVO_HID_SIM_DIR), empty when hidraw is in use.
    static QString simulatedDeviceFolder();

    // Every present HID device of the backend in use, in a stable order (hidraw0 before
    // hidraw1 before hidraw10; simulated devices by file name). Devices whose attributes
    // cannot be read are left out. Does not open anything.
    static QList<Info> enumerate();

    // Opens path for reading and writing, exclusively: while it is open here, no other
    // process (or other open() in this process) can open it. nullptr on failure, with a
    // short reason in *error when given. Opening a held device fails at once (hidraw) or
    // within 1000 ms (a simulated device that does not grant it).
    static std::unique_ptr<HidDevice> open(const QString &path, QString *error = nullptr);

    // Writes one report of ReportSize bytes. Waits at most timeoutMs for the device to take
    // it; Status::Timeout when it does not (the report then did not reach the device).
    // hidraw: the bound is not timeoutMs. Its write system call blocks until the USB transfer
    // has ended, and the kernel bounds that by its own 5 s (interrupt OUT or SET_REPORT), so
    // a stalled device holds a write for up to 5 s; the kernel's ETIMEDOUT is Status::Timeout.
    virtual Status write(const uchar *report, int timeoutMs) = 0;

    // Reads one report into report[ReportSize], waiting at most timeoutMs (0 = only what is
    // queued already). Shorter input reports are padded with 0x00. On anything but Ok the
    // buffer is left as it was.
    virtual Status read(uchar *report, int timeoutMs) = 0;

    // Ends a read() or write() that is waiting right now with Status::Cancelled. Nothing is
    // pending between calls, so a cancel with no waiting call has no effect on later ones.
    virtual void cancel() = 0;

    // Drops every input report that is already queued, without waiting.
    virtual void purge() = 0;

    // Wakes any waiting call (it returns Status::Closed) and refuses all later ones. Safe to
    // call more than once; the system handle itself is released exactly once, when the
    // object is destroyed, so a thread still inside read() never sees a reused descriptor.
    virtual void close() = 0;

    virtual bool isOpen() const = 0;
    virtual QString path() const = 0;

protected:
    HidDevice() = default;
    HidDevice(const HidDevice &) = delete;
    HidDevice &operator=(const HidDevice &) = delete;
};

} // namespace platform
