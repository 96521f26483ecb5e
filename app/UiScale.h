#pragma once

#include "AppGlobals.h" // g_uiScale

#include <QPixmap>
#include <QString>

class QWidget;

// Start-up factor for a screen: logical DPI / 96 in single precision, lowered by 0.05 (double
// step, stored back as float) while the 1240x780 design window does not fit strictly inside
// the available area. No bounds.
float computeUiScale(qreal logicalDpi, int availableWidth, int availableHeight);

// Every "<digits>px" (any case) of the sheet with its number n replaced by floor(n * s + 0.5).
QString scaleStyleSheet(const QString &sheet, float s);

// A design length times g_uiScale, truncated toward zero.
int scaledLength(int length);

// The picture at path, its width and height times g_uiScale (truncated), aspect ratio kept,
// smooth. Empty path or a picture that does not load: a null picture.
QPixmap scaledPixmap(const QString &path);

// How scaleDescendants sets a descendant's scaled size.
enum class DescendantSize { Resized, Fixed };

// Every descendant widget of root (not root itself), as laid out in design pixels, moved and
// sized to its position and size times g_uiScale (scaledLength); Fixed also fixes the size.
void scaleDescendants(QWidget *root, DescendantSize size = DescendantSize::Resized);
