#pragma once

#include <QString>

// One updater at a time for this user: an exclusive lock on a file in the private folder. It
// guards the program file: held until release(), once the program at the path is final, or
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
    void release();

private:
    int m_fd = -1;
};
