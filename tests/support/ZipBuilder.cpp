/*
 * Serialises entries into a ZIP archive on a QIODevice. Each add() writes a local record straight
 * to the device and appends the matching directory record to memory; finish() then writes that
 * directory and the end record. Offsets are device positions, so add() calls come first and
 * finish() once, last. A failed write leaves m_ok false, which skips later writes and makes both
 * methods return false.
 */
#include "ZipBuilder.h"

#include <QBuffer>
#include <QIODevice>

#include <zlib.h>

namespace {

// Low byte first, as ZIP stores numbers: 0x0304 goes out as 04 03.
void put16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xff)).append(char(v >> 8));
}

void put32(QByteArray &out, quint32 v)
{
    put16(out, quint16(v & 0xffff));
    put16(out, quint16(v >> 16));
}

QByteArray rawDeflate(const QByteArray &data)
{
    z_stream zs{};
    // Negative window bits give a raw deflate stream without zlib header or trailer, the form a
    // ZIP member holds. deflateBound() sizes the buffer so that one call with Z_FINISH completes.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&zs, uLong(data.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(int(zs.total_out));
    deflateEnd(&zs);
    return out;
}

} // namespace

ZipBuilder::Entry ZipBuilder::file(const QByteArray &name, const QByteArray &data, bool executable)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.unixMode = executable ? 0100755 : 0100644;
    return e;
}

ZipBuilder::Entry ZipBuilder::folder(const QByteArray &name)
{
    Entry e;
    e.name = name.endsWith('/') ? name : name + '/';
    e.unixMode = 040755;
    e.deflate = false;
    return e;
}

ZipBuilder::Entry ZipBuilder::symlink(const QByteArray &name, const QByteArray &target)
{
    Entry e;
    e.name = name;
    e.data = target;
    e.unixMode = 0120777;
    e.deflate = false;
    return e;
}

ZipBuilder::ZipBuilder(QIODevice *out) : m_out(out) {}

bool ZipBuilder::add(const Entry &e)
{
    const quint32 crc = e.overrideCrc ? e.crc
                                      : quint32(crc32(crc32(0, Z_NULL, 0),
                                                      reinterpret_cast<const Bytef *>(e.data.constData()),
                                                      uInt(e.data.size())));
    const quint32 size = e.overrideSize ? e.size : quint32(e.data.size());
    QByteArray body = e.deflate ? rawDeflate(e.data) : e.data;
    // Taken before the cut, so both records state the full length: a 100-byte body with cutBytes
    // 10 puts 90 bytes on the device.
    const quint32 bodySize = quint32(body.size());
    if (e.cutBytes > 0)
        body.chop(e.cutBytes);
    const quint16 method = e.method >= 0 ? quint16(e.method) : e.deflate ? 8 : 0;
    // An index outside the entries added so far means no sharing. With a record at 120 and
    // localDelta 4 the directory points at 124. Shared entries also append an offset, which keeps
    // indexes equal to the order of add() calls.
    const bool shared = e.localRecordOf >= 0 && e.localRecordOf < m_offsets.size();
    const quint32 offset = shared ? m_offsets.at(e.localRecordOf) + quint32(e.localDelta) : quint32(m_out->pos());
    m_offsets.append(offset);

    QByteArray local;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, 0);
    put16(local, method);
    put32(local, 0);          // time and date
    put32(local, crc);
    put32(local, bodySize);
    put32(local, size);
    put16(local, quint16(e.name.size()));
    put16(local, 0);
    local.append(e.name);
    if (!shared)
        m_ok = m_ok && m_out->write(local) == local.size() && m_out->write(body) == body.size();

    QByteArray &d = m_directory;
    put32(d, 0x02014b50);
    put16(d, quint16((e.fatHost ? e.dosHost : 3) << 8 | 20));   // made by: a DOS-like system or Unix
    put16(d, 20);
    put16(d, 0);
    put16(d, method);
    put32(d, 0);
    put32(d, crc);
    put32(d, bodySize);
    put32(d, size);
    put16(d, quint16(e.name.size()));
    put16(d, 0);
    put16(d, 0);
    put16(d, 0);
    put16(d, 0);
    // The Unix mode fills the upper half: 0100644 becomes 0x81A40000. With fatHost only the type
    // bits count, choosing the DOS directory or archive attribute.
    put32(d, e.fatHost ? ((e.unixMode & 0170000) == 040000 ? 0x10 : 0x20) : e.unixMode << 16);
    put32(d, offset);
    d.append(e.name);
    ++m_count;
    return m_ok;
}

bool ZipBuilder::finish()
{
    // Read before the directory is written, since the end record must hold where it begins.
    const quint32 start = quint32(m_out->pos());
    QByteArray end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, m_count);
    put16(end, m_count);
    put32(end, quint32(m_directory.size()));
    put32(end, start);
    put16(end, 0);
    m_ok = m_ok && m_out->write(m_directory) == m_directory.size() && m_out->write(end) == end.size();
    return m_ok;
}

QByteArray ZipBuilder::bytes(const QList<Entry> &entries)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ZipBuilder zip(&buffer);
    for (const Entry &e : entries)
        zip.add(e);
    zip.finish();
    return buffer.data();
}
