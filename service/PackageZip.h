#pragma once

#include <QString>

// Safe unpacking of a downloaded ZIP package with Qt's ZIP reader, entry by entry.
//
// A package is refused whole when any entry is a symbolic link, has an absolute path (a leading
// "/" or "\", or a drive letter), has a ".." segment, would land outside the target after path
// cleaning (or through a folder that leads outside it), is encrypted or of an unknown kind, or
// when its data does not match the size and CRC of its directory record. The directory itself
// must be complete. Files get mode 0644, or 0755 when the entry marks them executable; folders
// 0755. Entries are read and written in pieces: memory use does not grow with their size, and an
// entry yielding more data than its record says is refused as soon as it does.
class PackageZip
{
public:
    // Reads and verifies every entry; writes nothing. error, when given, receives the reason
    // of a refusal.
    static bool check(const QString &zipPath, QString *error = nullptr);

    // Verifies and unpacks every entry into targetDir (created when missing), replacing files of
    // the same name. A refused package leaves nothing of itself behind: entries are written to a
    // staging folder inside targetDir first and moved into place only when all of them passed.
    static bool extractAll(const QString &zipPath, const QString &targetDir, QString *error = nullptr);
};
