#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>

// Firmware images and counters of one update. The window prepares them before it starts a
// firmware-mode worker; from then on only that worker touches them (frames consume the images
// from the front as they are queued).

extern QByteArray g_dspImage;
extern QByteArray g_mcuImage;
extern QByteArray g_panImage;
extern QByteArray g_a2bImage;

extern int g_mcuChecksum; // 0..255, payload of every update-end frame
extern int g_panChecksum;
extern int g_a2bChecksum;

extern int g_dspStage;
extern int g_mcuStage;
extern int g_panStage;
extern int g_a2bStage;

extern quint32 g_dspAddress;   // address of the next full DSP chunk
extern quint8 g_hexPartFlags;  // 0x01 MCU, 0x02 DSP, 0x04 panel, 0x10 A2B
extern int g_hexPacketTotal;   // expected answered frames, the final progress value

extern std::atomic<bool> g_hexConnectPending; // the connect handshake is still to be queued
extern std::atomic<int> g_hexCurrentCmd;      // command sent last; read by the window on removal

// Firmware mode: set by the window around an update, polled by the worker.
extern std::atomic<bool> g_firmwareUpdating;

// Takes n bytes from the front of image into out; bytes the image no longer has read as 0x00.
void takeImageBytes(QByteArray &image, uchar *out, int n);
