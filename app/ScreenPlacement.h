#pragma once

#include <QRect>
#include <QSize>

// Start geometry of the main window on a screen's available area. With a stored geometry the
// window is centred on the area's centre point at its design size times s; without one it
// keeps its current size and sits 35 design pixels above the centred position. Halves are
// integer divisions; the lift is truncated toward zero.
QRect startWindowGeometry(const QRect &available, const QSize &current, bool geometryStored, float s);
