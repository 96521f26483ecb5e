#pragma once

#include <QImageIOPlugin>

// Makes the raw pictures ("kraw", see RawPictureHandler) readable through QImageReader, so that
// QPixmap and the style sheet load them by their plain names. Built into the program.
class RawPicturePlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "rawpicture.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override;
};
