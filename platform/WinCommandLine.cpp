#include "WinCommandLine.h"

namespace platform {

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

} // namespace

QString quoteWinArgument(const QString &item)
{
    // Without the quotes an empty argument would vanish between two blanks.
    if (item.isEmpty())
        return QStringLiteral("\"\"");
    bool needsQuotes = false;
    for (const QChar c : item) {
        if (isBlank(c) || c == QLatin1Char('"')) {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes)
        return item;

    QString out;
    out.reserve(item.size() + 8);
    out += QLatin1Char('"');
    // Backslashes are held back until the next character shows whether they must be doubled. An
    // item of a, one backslash, a quote and b gets 1 * 2 + 1 = 3 backslashes before the quote.
    int backslashes = 0;
    for (const QChar c : item) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            // The run before a quote is doubled, then the quote itself is escaped.
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            out += QLatin1Char('"');
        } else {
            out += QString(backslashes, QLatin1Char('\\'));
            out += c;
        }
        backslashes = 0;
    }
    // A run before the closing quote would otherwise escape it.
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}

QString quoteWinProgram(const QString &program)
{
    // The program-name rule has no escape: a quote cannot be part of the name.
    if (program.contains(QLatin1Char('"')))
        return QString();
    bool needsQuotes = program.isEmpty();
    for (const QChar c : program)
        needsQuotes = needsQuotes || isBlank(c);
    return needsQuotes ? QLatin1Char('"') + program + QLatin1Char('"') : program;
}

QString buildWinCommandLine(const QString &program, const QStringList &args)
{
    QString line = quoteWinProgram(program);
    if (line.isEmpty())
        return line;
    for (const QString &arg : args) {
        line += QLatin1Char(' ');
        line += quoteWinArgument(arg);
    }
    return line;
}

QStringList splitWinCommandLine(const QString &commandLine)
{
    QStringList items;
    const int n = commandLine.size();
    int i = 0;
    while (i < n && isBlank(commandLine.at(i)))
        ++i;
    if (i >= n)
        return items;

    // Program name: no escapes; a quoted name runs to the next quote.
    QString program;
    if (commandLine.at(i) == QLatin1Char('"')) {
        ++i;
        while (i < n && commandLine.at(i) != QLatin1Char('"'))
            program += commandLine.at(i++);
        if (i < n)
            ++i;
    } else {
        while (i < n && !isBlank(commandLine.at(i)))
            program += commandLine.at(i++);
    }
    items << program;

    // Each round reads one argument. Only a blank outside quotes ends it, and quotes may open and
    // close in its middle, so a"b c"d is the single argument ab cd.
    for (;;) {
        while (i < n && isBlank(commandLine.at(i)))
            ++i;
        if (i >= n)
            break;
        QString arg;
        bool inQuotes = false;
        while (i < n) {
            const QChar c = commandLine.at(i);
            if (isBlank(c) && !inQuotes)
                break;
            if (c == QLatin1Char('\\')) {
                int backslashes = 0;
                while (i < n && commandLine.at(i) == QLatin1Char('\\')) {
                    ++backslashes;
                    ++i;
                }
                // Three backslashes and a quote give 3 / 2 = 1 backslash and a literal quote,
                // which is consumed here.
                if (i < n && commandLine.at(i) == QLatin1Char('"')) {
                    arg += QString(backslashes / 2, QLatin1Char('\\'));
                    if (backslashes % 2) {
                        arg += QLatin1Char('"');
                        ++i;
                    }
                    // An even run leaves the quote to the quote handling below.
                } else {
                    arg += QString(backslashes, QLatin1Char('\\'));
                }
                continue;
            }
            if (c == QLatin1Char('"')) {
                if (inQuotes && i + 1 < n && commandLine.at(i + 1) == QLatin1Char('"')) {
                    // A doubled quote inside quotes is a literal quote.
                    arg += QLatin1Char('"');
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        // Reached for an empty argument too, so a pair of quotes standing alone yields an empty
        // item.
        items << arg;
    }
    return items;
}

} // namespace platform
