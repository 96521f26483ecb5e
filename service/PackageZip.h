#pragma once

#include <QString>
#include <QStringList>

// Safe unpacking of a downloaded ZIP package with Qt's ZIP reader, entry by entry.
//
// A package is refused whole when any entry is a symbolic link, has an absolute path (a leading
// "/" or "\", or a drive letter), has a ".." segment, would land outside the target after path
// cleaning (or through a folder that leads outside it), is encrypted or of an unknown kind, uses
// a path both as a file and as a folder, shares bytes with another entry, or when its data does
// not match the size and CRC of its directory record. The directory itself must be complete. A
// name ending in "/" is a folder, whatever its attributes. Files get mode 0644, or 0755 when the
// entry marks them executable or is the program named to extractAll; folders 0755. Entries are
// read and written in pieces: memory use does not grow with their size, and an entry yielding
// more data than its record says is refused as soon as it does.
class PackageZip
{
public:
    // Reads and verifies every entry; writes nothing. error, when given, receives the reason
    // of a refusal.
    static bool check(const QString &zipPath, QString *error = nullptr);

    // The relative paths of the files an unpack writes, in entry order, as it writes them: a
    // name is cleaned, not stripped of leading "." or "/" the way Qt's reader tidies it. Reads
    // the directory only; false when that already refuses the package.
    static bool filePaths(const QString &zipPath, QStringList *paths, QString *error = nullptr);

    // Verifies and unpacks every entry into targetDir (created when missing), replacing what is
    // there under the same names. Nothing in targetDir changes before every entry has passed:
    // the entries are written to a staging folder inside targetDir, then moved into place, and
    // what they replace (a file where a folder goes included) is kept aside until all of them
    // are placed and put back when a step fails. The moves are recorded in the staging folder
    // before the first one, and recover() runs first. program: the relative path of the file
    // that is started; it gets mode 0755 whatever its entry says.
    static bool extractAll(const QString &zipPath, const QString &targetDir, QString *error = nullptr,
                           const QString &program = QString());

    // Undoes what unpacks cut off in the middle of their moves (a kill, a power cut) left in
    // targetDir: the files they had placed go, the ones they had kept aside come back, then
    // their staging folders are removed, so that targetDir holds the installation from before
    // them. False when something kept aside cannot be put back; its staging folder then stays
    // for a later try.
    static bool recover(const QString &targetDir, QString *error = nullptr);

    // Tests only: called after each step of the moving phase (a file moved aside or into place,
    // a folder made), and of putting it back, with the number of steps made so far.
    static void (*afterMoveStep)(int steps);
};
