/*
 * Fits a layout drawn in design pixels to the screen. computeUiScale derives a factor from the DPI
 * and the free area and only returns it; scaledLength, scaledPixmap and scaleDescendants read
 * g_uiScale, so that global must be set before they run. scaleStyleSheet takes its factor as an
 * argument.
 */
#include "UiScale.h"

#include <QRegExp>
#include <QWidget>

#include <cmath>


float computeUiScale(qreal logicalDpi, int availableWidth, int availableHeight)
{
    // At 96 DPI and 1280x720, s starts at 1.0; heights 780 and 741 do not fit, 702 does, giving
    // about 0.9.
    float s = float(logicalDpi / 96.0);
    // Products compared in double; a zero or negative area still ends once s drops below 0.
    while (1240.0 * double(s) >= double(availableWidth) || 780.0 * double(s) >= double(availableHeight))
        s = float(double(s) - 0.05);
    return s;
}

QString scaleStyleSheet(const QString &sheet, float s)
{
    QString text = sheet;
    QRegExp rx(QStringLiteral("\\d+px"), Qt::CaseInsensitive);
    rx.setMinimal(true);
    int pos = -1;
    while ((pos = rx.indexIn(text, pos + 1)) != -1) {
        const int digits = rx.matchedLength() - 2;
        const int n = text.mid(pos, digits).toInt(); // 0 when it does not fit an int
        const QString r = QString::number(qint64(std::floor(double(n) * double(s) + 0.5)));
        text.replace(pos, digits, r);
        // pos lands on the p and the search resumes behind it, so a scaled number is not scaled
        // again.
        pos += r.length();
        if (pos >= text.length() - 1)
            break;
    }
    return text;
}

int scaledLength(int length)
{
    return int(double(length) * double(g_uiScale));
}

QPixmap scaledPixmap(const QString &path)
{
    if (path.isEmpty())
        return QPixmap();
    QPixmap picture(path);
    if (picture.isNull())
        return QPixmap();
    return picture.scaled(scaledLength(picture.width()), scaledLength(picture.height()),
                          Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void scaleDescendants(QWidget *root, DescendantSize size)
{
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        // Relative to the parent, so nesting does not compound the factor; a second call on the
        // tree does.
        const QRect g = w->geometry();
        const QSize scaled(scaledLength(g.width()), scaledLength(g.height()));
        if (size == DescendantSize::Fixed)
            w->setFixedSize(scaled);
        else
            w->resize(scaled);
        w->move(scaledLength(g.x()), scaledLength(g.y()));
    }
}
