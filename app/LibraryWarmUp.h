#pragma once

#include <thread>

// Loads, beside the main thread, the libraries that the main window's construction would
// otherwise load in line: the image format plug-ins (a picture without a file extension is
// offered to each of them) and the TLS library of the first service request. The work is the
// same and happens once; the window only finds it done. Joined on destruction.
class LibraryWarmUp
{
public:
    LibraryWarmUp();
    ~LibraryWarmUp();
    LibraryWarmUp(const LibraryWarmUp &) = delete;
    LibraryWarmUp &operator=(const LibraryWarmUp &) = delete;

private:
    std::thread m_thread;
};
