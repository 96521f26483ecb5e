// The stored-text codec: any text in the settings, as it stands and as the bytes behind the
// hex digits; and every text without U+0000 comes back from its stored form.
#include "SharedHelpers.h"

#include <cstdint>
#include <cstdlib>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    Q_UNUSED(ready)
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    (void)decompressFromHex(QString::fromLatin1(bytes));
    // The bytes as the decoded stream: length header and zlib data chosen directly.
    (void)decompressFromHex(QString::fromLatin1(bytes.toHex()));

    const QString text = QString::fromUtf8(bytes);
    if (!text.contains(QChar(0)) && decompressFromHex(compressToHex(text)) != text)
        std::abort();
    return 0;
}
