/*
 * Holds the images and counters of one firmware update and cuts frame payloads off the front of an
 * image.
 */
#include "FirmwareState.h"

#include <algorithm>
#include <cstring>

QByteArray g_dspImage;
QByteArray g_mcuImage;
QByteArray g_panImage;
QByteArray g_a2bImage;

int g_mcuChecksum = 0;
int g_panChecksum = 0;
int g_a2bChecksum = 0;

int g_dspStage = 0;
int g_mcuStage = 0;
int g_panStage = 0;
int g_a2bStage = 0;

quint32 g_dspAddress = 0;
quint8 g_hexPartFlags = 0;
int g_hexPacketTotal = 0;

std::atomic<bool> g_hexConnectPending{false};
std::atomic<int> g_hexCurrentCmd{0};
std::atomic<bool> g_firmwareUpdating{false};

void takeImageBytes(QByteArray &image, uchar *out, int n)
{
    if (n <= 0)
        return;
    const int have = std::min(n, image.size());
    std::memcpy(out, image.constData(), size_t(have));
    // With 10 bytes left and n = 56, 10 are copied, 46 are zeroed and the image ends up empty.
    std::memset(out + have, 0, size_t(n - have));
    image.remove(0, have);
}
