#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// The Windows command-line rule: what a program started with a command line receives as its
// arguments (CommandLineToArgvW and the C runtime). Pure text functions, no process involved.

// One item written so that the rule gives it back unchanged: empty -> two double quotes; an
// item with a blank, a tab or a double quote is enclosed in double quotes, every double quote
// preceded by a backslash and every run of backslashes before a double quote or the closing
// quote doubled; anything else as it is.
QString quoteWinArgument(const QString &item);

// The program written so that the program-name rule gives it back unchanged: enclosed in double
// quotes when it is empty or holds a blank or a tab, backslashes as they are. A program holding
// a double quote cannot be written (that rule has no escape): empty result.
QString quoteWinProgram(const QString &program);

// The program quoted as above, then for each argument one blank and the argument quoted by the
// argument rule. Empty when the program cannot be written: such a program cannot be started.
QString buildWinCommandLine(const QString &program, const QStringList &args);

// Splits a command line back into program and arguments. The first item follows the rule for
// the program name (a leading double quote runs to the next double quote, without escapes;
// otherwise up to the first blank or tab); the others follow the argument rule (2n backslashes
// and a quote give n backslashes and toggle quoting, 2n+1 give n backslashes and a literal
// quote, a doubled quote inside quotes gives a literal quote). An empty or blank line gives
// an empty list.
QStringList splitWinCommandLine(const QString &commandLine);

} // namespace platform
