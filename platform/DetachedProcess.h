#pragma once

#include <QString>

namespace platform {

// Starts the program named by a Windows command line (split by splitWinCommandLine) as a
// detached process in a session of its own, with this process's environment and working
// folder. Nothing of the child is kept: no handle, no wait, no exit code. False when the line
// names no program or the program cannot be started (missing file, not executable, not a
// program).
bool startDetachedCommandLine(const QString &commandLine);

} // namespace platform
