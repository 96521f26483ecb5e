// Downloaded packages: the entry checks of the ZIP reading, and an unpacking that passed
// them, which must write nothing outside its target folder.
#include "PackageZip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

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
    QTemporaryDir dir(QStringLiteral("/tmp/kelvo-fz-XXXXXX"));
    if (!dir.isValid())
        std::abort();
    const QString zipPath = dir.filePath(QStringLiteral("package.zip"));
    {
        QFile zip(zipPath);
        if (!zip.open(QIODevice::WriteOnly) || zip.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    QString error;
    const bool passed = PackageZip::check(zipPath, &error);
    if (!passed)
        return 0;

    const QString target = dir.filePath(QStringLiteral("target"));
    if (!PackageZip::extractAll(zipPath, target, &error))
        return 0;
    // Beside the target only the package itself may stand, and no link anywhere.
    QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path != zipPath && path != target && !path.startsWith(target + QLatin1Char('/')))
            std::abort();
        if (it.fileInfo().isSymLink())
            std::abort();
    }
    return 0;
}
