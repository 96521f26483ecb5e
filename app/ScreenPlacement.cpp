#include "ScreenPlacement.h"

QRect startWindowGeometry(const QRect &available, const QSize &current, bool geometryStored, float s)
{
    const int width = current.width();
    const int height = current.height();
    if (geometryStored) {
        const QPoint c = available.center();
        return QRect(c.x() - width / 2, c.y() - height / 2, int(1240.0 * double(s)), int(780.0 * double(s)));
    }
    const int left = available.x() + available.width() / 2 - width / 2;
    const int top = int(double(available.y() + available.height() / 2 - height / 2) - 35.0 * double(s));
    return QRect(QPoint(left, top), current);
}
