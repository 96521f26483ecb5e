#pragma once

#include <QList>
#include <QObject>

// Builds frames from g_frameHeader and cuts a packet into output reports.
// Used on the device worker's thread (the first request is built before the worker starts).
class BufDataProce : public QObject
{
    Q_OBJECT

public:
    static constexpr int BufferSize = 416;

    explicit BufDataProce(QObject *parent = nullptr);

    // One frame of 16 + L bytes from the header template. In firmware mode the payload is filled
    // by the command, consuming image bytes; otherwise it stays zero. last/n matter only for the
    // chunk commands: n is the number of image bytes left for a last chunk.
    QList<uchar> PackData(bool last, int n) const;

    // Loads the first n bytes of packet (at most BufferSize) for GetNextReport.
    void SetSendData(const QList<uchar> &packet, int n);

    // Writes the next report of the loaded packet into g_outputReport; false once it is used up.
    bool GetNextReport();

private:
    uchar m_buffer[BufferSize] = {};
    int m_index = 0;
    int m_length = 0;
};
