#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class QIODevice;

// Writes ZIP archives entry by entry with every field under the test's control, hostile ones too
// (names as raw bytes, symbolic links, a wrong CRC or size, data cut short).
//
//   QFile file(path); file.open(QIODevice::WriteOnly);
//   ZipBuilder zip(&file);
//   zip.addFile("App.exe", program, true);          // executable: mode 0755
//   ZipBuilder::Entry e = ZipBuilder::file("a/../../x", "boom");
//   zip.add(e);
//   QVERIFY(zip.finish());
//
// Entries are written as they are added (only the directory is kept in memory), so large
// packages stream to disk. ZipBuilder::bytes() builds a whole archive in memory.
class ZipBuilder
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        quint32 unixMode = 0100644;   // type and permission bits; 0 with fatHost
        bool fatHost = false;         // made as Windows tools make it: DOS attributes, no Unix mode at all
        quint8 dosHost = 0;           // with fatHost, the maker system recorded: 0 FAT, 11 NTFS, 14 VFAT
        bool deflate = true;
        int method = -1;              // compression method written; -1: 8 or 0 by deflate
        bool overrideCrc = false;
        quint32 crc = 0;
        bool overrideSize = false;
        quint32 size = 0;             // uncompressed size written to the directory
        int cutBytes = 0;             // stored data shortened by this much (the directory keeps the full length)
        // >= 0: no local record of its own; the directory points into the local record of the
        // entry added at this index, localDelta bytes after its start.
        int localRecordOf = -1;
        int localDelta = 0;
    };

    static Entry file(const QByteArray &name, const QByteArray &data, bool executable = false);
    static Entry folder(const QByteArray &name);
    static Entry symlink(const QByteArray &name, const QByteArray &target);

    explicit ZipBuilder(QIODevice *out);

    bool add(const Entry &entry);
    bool addFile(const QByteArray &name, const QByteArray &data, bool executable = false)
    {
        return add(file(name, data, executable));
    }
    // Writes the directory; false when any write failed.
    bool finish();

    static QByteArray bytes(const QList<Entry> &entries);

private:
    QIODevice *m_out;
    QByteArray m_directory;
    QList<quint32> m_offsets;
    quint16 m_count = 0;
    bool m_ok = true;
};
