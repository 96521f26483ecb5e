// Report streams into the device worker's frame assembler. The first byte picks the worker's
// mode; the rest is cut into 64-byte input reports as the device sends them (the report id is
// not part of the stream).
#include "DataCommunication.h"
#include "FirmwareState.h"
#include "HidFrame.h"
#include "MachineInfo.h"
#include "ModelCatalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

MachineInfo row(const char *name, const char *version)
{
    MachineInfo info;
    info.macName = QString::fromLatin1(name);
    info.mcuVersion = QString::fromLatin1(version);
    return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        qInstallMessageHandler(quiet);
        g_machineList = {row("DSP-8", "A1B2C3D4E5F"), row("AMP-4", "B7C8D9E0")};
        return true;
    }();
    Q_UNUSED(ready)
    if (size == 0)
        return 0;

    g_firmwareUpdating = (data[0] & 1) != 0;
    DataCommunication worker;
    worker.ReadSystemInfo();
    // A firmware transfer waits for the answer to its end command first.
    if (data[0] & 2)
        worker.QueueReadCmd(HidFrame::RequestClass, int(HidCommand::UpdateEnd), int(HidTarget::Main), 0);
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = std::min<size_t>(left, 64);
        std::memset(g_inputReport, 0, sizeof g_inputReport);
        std::memcpy(g_inputReport + 1, p, n);
        worker.TakeInputReport();
        p += n;
        left -= n;
    }
    worker.StopThread();
    g_firmwareUpdating = false;
    return 0;
}
