/*
 * Tells Qt's image reading which inputs are raw pictures and creates a RawPictureHandler for them.
 * A named format is decided by its name alone, and without a name the header decides.
 */
#include "RawPicturePlugin.h"

#include "RawPictureHandler.h"

#include <QtPlugin>

QImageIOPlugin::Capabilities RawPicturePlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    if (format == "kraw")
        return CanRead;
    if (!format.isEmpty() || !device || !device->isOpen())
        return {};
    return RawPictureHandler::canRead(device) ? CanRead : Capabilities();
}

// The caller owns the returned handler.
QImageIOHandler *RawPicturePlugin::create(QIODevice *device, const QByteArray &format) const
{
    auto *handler = new RawPictureHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("kraw") : format);
    return handler;
}

// Registered with every binary that carries the resources.
Q_IMPORT_PLUGIN(RawPicturePlugin)
