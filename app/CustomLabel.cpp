/*
 * Paints QLabel's own content first, then m_text line by line from the left edge, without
 * wrapping.
 */
#include "CustomLabel.h"

#include <QFontMetrics>
#include <QPainter>

CustomLabel::CustomLabel(QWidget *parent)
    : QLabel(parent)
    , m_lineSpacing(20)
{
}

void CustomLabel::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);

    QPainter painter(this);
    const QFontMetrics metrics(font());
    // drawText takes a baseline, so the first one lies one ascent down to keep the line inside the
    // label.
    int y = metrics.ascent();
    const QStringList lines = m_text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        painter.drawText(0, y, line);
        y += metrics.height() + m_lineSpacing;
    }
}
