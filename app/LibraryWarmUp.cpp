#include "LibraryWarmUp.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QSslSocket>

LibraryWarmUp::LibraryWarmUp()
    : m_thread([] {
          // Needed first: no format recognises these bytes, so every plug-in is asked, which
          // loads it.
          QByteArray nothing(16, '\0');
          QBuffer buffer(&nothing);
          buffer.open(QIODevice::ReadOnly);
          QImageReader(&buffer).canRead();
          QSslSocket::supportsSsl();
      })
{
}

LibraryWarmUp::~LibraryWarmUp()
{
    m_thread.join();
}
