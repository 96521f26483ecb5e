#pragma once

#include <QByteArray>
#include <QString>

// The update package, in one of two forms:
//   - the program file itself: an ELF executable for this processor;
//   - a ZIP holding that program file at its top level under the name "Kelvo".
// Anything else is refused, and so is a ZIP without that entry.
class PackageReader
{
public:
    enum Result { Ok, Damaged, WrongKind };

    // The program file of the package at packagePath; workDir is a private scratch folder.
    static Result programFrom(const QString &packagePath, const QString &workDir, QByteArray *program,
                              QString *error);

    // An ELF executable of the same class, byte order and machine as this process.
    static bool isProgramFile(const QByteArray &bytes, QString *error);
    static bool isZip(const QByteArray &bytes);
};
