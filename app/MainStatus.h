#pragma once

// States of the main screen, shown by MainWindow::SetMainStatus. Plain ints: the value is
// stored and passed around as a code.
namespace MainStatus {
enum : int {
    NoDevice = 0,
    Detecting = 1,
    DeviceReady = 2,
    AppRunning = 11,
    AppStartFailed = 12,
    AppClosed = 13,
    NotSupported = 15,
    AppStarting = 16,
    DownloadFailed = 17,
    Downloading = 18,
    Unpacking = 19,
    NoApps = 20,
    FirmwareFound = 21,
    FirmwareUpdateFailed = 22,
    FirmwareUpdating = 23,
    ModelSelected = 24,
    PackageDeleted = 25,
    AppUpdateFailed = 26,
    AppUpdateFound = 27,
    PackageTampered = 28,
    PackageZipTampered = 29,
    FirmwareFetchFailed = 30,
    MultipleDevices = 33,
};
}
