// The Windows command line built for a started program and split back by the platform layer:
// every program name a file can have and any arguments come back unchanged; any line splits.
#include "WinCommandLine.h"

#include <cstdint>
#include <cstdlib>

namespace {

// What a program file's name can be: not empty, no double quote (the program-name rule has no
// escape for it, so such a program gives no line at all).
bool fileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('"'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));

    // Any line: split, built again, split again gives the same items.
    const QStringList items = platform::splitWinCommandLine(text);
    if (!items.isEmpty() && fileName(items.first())) {
        const QStringList again = platform::splitWinCommandLine(platform::buildWinCommandLine(items.first(), items.mid(1)));
        if (again != items)
            std::abort();
    }

    // The input as items, one per line: the first is the program (made a file name), the rest
    // its arguments.
    QStringList parts = text.split(QLatin1Char('\n'));
    QString program = parts.takeFirst();
    if (program.contains(QLatin1Char('"')) && !platform::buildWinCommandLine(program, parts).isEmpty())
        std::abort();
    program.remove(QLatin1Char('"'));
    if (program.isEmpty())
        program = QStringLiteral("a.exe");
    const QStringList back = platform::splitWinCommandLine(platform::buildWinCommandLine(program, parts));
    if (back != QStringList(program) + parts)
        std::abort();
    return 0;
}
