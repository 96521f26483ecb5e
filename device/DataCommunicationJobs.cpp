// The firmware jobs of DataCommunication: each advances its part's stage in FirmwareState
// and queues the frames of that step; the firmware mode sends them (DataCommunication.cpp).
#include "DataCommunication.h"

#include "BufDataProce.h"
#include "FirmwareState.h"
#include "HidFrame.h"

namespace {

// Payload bytes of a data frame, which makes 16 + 48 = 64 bytes with header, check and end byte.
constexpr int FullChunk = 48;
// Used for the last-chunk test of DSP images; their frames still announce a payload of 48 bytes.
constexpr int DspChunk = 44;

} // namespace

// Leaves command and length to queueFrame. The template keeps its values from frame to frame, so
// fields not set again carry over.
void DataCommunication::setRequestHeader(int target)
{
    g_frameHeader[HidFrame::KindOffset] = uchar(HidFrameKind::WriteRequest);
    g_frameHeader[HidFrame::ConstantOffset] = HidFrame::RequestConstant;
    g_frameHeader[HidFrame::ArgumentOffset] = 0;
    g_frameHeader[HidFrame::ClassOffset] = HidFrame::RequestClass;
    g_frameHeader[HidFrame::TargetOffset] = uchar(target);
}

void DataCommunication::queueFrame(int cmd, int len, bool last, int n)
{
    g_frameHeader[HidFrame::CommandOffset] = uchar(cmd);
    // Low byte first: 48 is stored as 48 and 0, while 300 would be stored as 44 and 1.
    g_frameHeader[HidFrame::LengthOffset] = uchar(len);
    g_frameHeader[HidFrame::LengthOffset + 1] = uchar(len >> 8);
    // The header must be complete by now. Image bytes are consumed here, when the frame is built,
    // and not when it is sent, so sending it again does not touch the image.
    const QList<uchar> frame = m_bufData->PackData(last, n);
    std::lock_guard<std::mutex> lock(g_sendListLock);
    g_sendList.append(frame);
    g_cmdList.append(cmd);
}

void DataCommunication::QueueConnectUsb()
{
    // The header fields left in the template do not matter, since SendHexData writes a fixed
    // report for this command.
    queueFrame(int(HidCommand::Connect), FullChunk);
}

void DataCommunication::QueueMcuUpdate()
{
    // With a large image the first call queues start, header and one chunk; each later call
    // resumes at stage 2 with another chunk.
    switch (g_mcuStage) {
    case 0:
        setRequestHeader(int(HidTarget::Main));
        queueFrame(int(HidCommand::UpdateStart), 16);
        g_mcuStage = 1;
        Q_FALLTHROUGH();
    case 1:
        // From here on the header keeps the previous frame's fields (a panel job's target too).
        queueFrame(int(HidCommand::McuHeader), 4);
        g_mcuStage = 2;
        Q_FALLTHROUGH();
    case 2:
        if (g_mcuImage.size() > FullChunk) {
            queueFrame(int(HidCommand::McuData), FullChunk);
            return;
        }
        // The end command must follow in the same call: the last chunk uses up the image, after
        // which SendHexData no longer picks this job. An image of exactly 48 bytes gets here at
        // once, with n = 48.
        queueFrame(int(HidCommand::McuData), FullChunk, true, g_mcuImage.size());
        g_mcuStage = 3;
        Q_FALLTHROUGH();
    case 3:
        queueFrame(int(HidCommand::UpdateEnd), 1);
        g_mcuStage = 4;
        return;
    default:
        return;
    }
}

void DataCommunication::QueueDspUpdate()
{
    switch (g_dspStage) {
    case 0:
        setRequestHeader(int(HidTarget::Main));
        queueFrame(int(HidCommand::UpdateStart), 16);
        setRequestHeader(int(HidTarget::Main));
        queueFrame(int(HidCommand::DspErase), 16);
        g_dspStage = 1;
        Q_FALLTHROUGH();
    case 1:
        // An image of 45 bytes still needs a further chunk, while 44 bytes go out as the last one
        // with n = 44.
        if (g_dspImage.size() > DspChunk) {
            queueFrame(int(HidCommand::DspData), FullChunk);
            return;
        }
        if (g_dspImage.isEmpty())
            return;
        queueFrame(int(HidCommand::DspData), FullChunk, true, g_dspImage.size());
        if (!g_mcuImage.isEmpty()) {
            // The MCU job sends the end command.
            g_dspStage = 3;
            return;
        }
        g_dspStage = 2;
        Q_FALLTHROUGH();
    case 2:
        queueFrame(int(HidCommand::UpdateEnd), 1);
        g_dspStage = 4;
        return;
    default:
        return;
    }
}

void DataCommunication::queuePartJob(int &stage, QByteArray &image, int target, bool laterPartLeft)
{
    // An image of up to 48 bytes runs through the stages in one call: two starts, header, chunk,
    // checksum and, for the final part, the end command make six frames.
    switch (stage) {
    case 0:
        setRequestHeader(target);
        queueFrame(int(HidCommand::UpdateStart), 16);
        stage = 1;
        Q_FALLTHROUGH();
    case 1:
        setRequestHeader(target);
        queueFrame(int(HidCommand::UpdateStart), 16);
        stage = 2;
        Q_FALLTHROUGH();
    case 2:
        setRequestHeader(target);
        queueFrame(int(HidCommand::PartHeader), 4);
        stage = 3;
        Q_FALLTHROUGH();
    case 3:
        setRequestHeader(target);
        if (image.size() > FullChunk) {
            queueFrame(int(HidCommand::PartData), FullChunk);
            return;
        }
        queueFrame(int(HidCommand::PartData), FullChunk, true, image.size());
        stage = 4;
        Q_FALLTHROUGH();
    case 4:
        setRequestHeader(target);
        queueFrame(int(HidCommand::PartChecksum), 1);
        // A done answer to UpdateEnd makes ParseFrame report the whole update as finished, so only
        // the final part may send it.
        if (laterPartLeft) {
            // A later job ends the update.
            stage = 6;
            return;
        }
        stage = 5;
        Q_FALLTHROUGH();
    case 5:
        setRequestHeader(target);
        queueFrame(int(HidCommand::UpdateEnd), 1);
        stage = 6;
        return;
    default:
        return;
    }
}

void DataCommunication::QueuePanUpdate()
{
    // The A2B image is not tested, because SendHexData turns to this job only once that image is
    // used up.
    const bool laterPartLeft = !g_dspImage.isEmpty() || !g_mcuImage.isEmpty();
    queuePartJob(g_panStage, g_panImage, int(HidTarget::Panel), laterPartLeft);
}

void DataCommunication::QueueA2bUpdate()
{
    // This job is picked first, so any other image with bytes left is a later part.
    const bool laterPartLeft = !g_panImage.isEmpty() || !g_dspImage.isEmpty() || !g_mcuImage.isEmpty();
    queuePartJob(g_a2bStage, g_a2bImage, int(HidTarget::A2b), laterPartLeft);
}
