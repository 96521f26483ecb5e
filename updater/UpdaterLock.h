#pragma once

#include <QString>

// One updater at a time for this user: an exclusive lock on a file in the private folder, held
// until the process ends (the kernel drops it with the process, whatever kills it).
class UpdaterLock
{
public:
    UpdaterLock() = default;
    ~UpdaterLock();
    UpdaterLock(const UpdaterLock &) = delete;
    UpdaterLock &operator=(const UpdaterLock &) = delete;

    enum Result { Taken, HeldByAnother, Unavailable };
    Result take(QString *error);

private:
    int m_fd = -1;
};
