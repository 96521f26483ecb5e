/*
 * Paints a button from pictures and text. The setters fill the members, SetPixmaps loads the
 * pictures and fixes the size, enter and leave events switch m_hover, and paintEvent picks a look
 * from m_hover and m_checked on each repaint. SetPixmapSize must come before SetPixmaps, and
 * g_uiScale must be set before pictures are loaded, because their size is not recomputed later.
 */
#include "myPushButton.h"

#include "UiScale.h"

#include <QPainter>
#include <QPixmapCache>
#include <QTimer>

myPushButton::myPushButton(QWidget *parent)
    : QPushButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    // Counted in kilobytes and shared by the whole application, so this shrinks the pixmap cache
    // for other widgets too.
    QPixmapCache::setCacheLimit(1);
    // Late, so that it replaces what the form or the owner set on the button meanwhile.
    QTimer::singleShot(200, this, [this] {
        // Skipped when the button is destroyed within the 200 ms, because the button is the
        // timer's context object.
        setStyleSheet(QStringLiteral("QPushButton{background:transparent;}"));
    });
}

bool myPushButton::GetChecked() const
{
    return m_checked;
}

void myPushButton::SetChecked(bool checked)
{
    if (checked != m_checked) {
        m_checked = checked;
        update();
    }
    // Runs even when m_checked is unchanged: a click on a checkable button toggles Qt's state
    // without touching m_checked.
    if (isCheckable())
        setChecked(checked);
}

void myPushButton::SetTextColor(QColor normal, QColor hover, QColor checked, QColor checkedHover)
{
    m_normalColor = normal;
    m_hoverColor = hover;
    m_checkedColor = checked;
    m_checkedHoverColor = checkedHover.isValid() ? checkedHover : hover;
}

void myPushButton::SetBtnText(QString text, QString checkedText)
{
    m_text = text;
    m_checkedText = checkedText.isEmpty() ? text : checkedText;
}

void myPushButton::SetFontSize(int pixels)
{
    m_fontSize = pixels;
}

void myPushButton::SetTextTop(int pixels)
{
    m_textTop = pixels;
}

void myPushButton::SetBetaMark(int top)
{
    m_betaMark = true;
    m_betaTop = top;
    update();
}

void myPushButton::SetPixmapSize(int width, int height)
{
    m_fixedPixmapSize = true;
    m_pixmapSize = QSize(width, height);
}

QPixmap myPushButton::loadPicture(const QString &path) const
{
    if (!m_fixedPixmapSize)
        return scaledPixmap(path);
    QPixmap picture(path);
    if (picture.isNull())
        return QPixmap();
    // A 100x50 picture in a 40x40 size becomes 40x20 and is drawn in the top left corner, leaving
    // the rest of the button uncovered.
    return picture.scaled(m_pixmapSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void myPushButton::SetPixmaps(QString normal, QString hover, QString checked)
{
    m_normalPixmap = loadPicture(normal);
    m_hoverPixmap = loadPicture(hover);
    m_checkedPixmap = loadPicture(checked);
    m_checkedHoverPixmap = m_checkedPixmap;
    const QSize size = m_fixedPixmapSize ? m_pixmapSize : m_normalPixmap.size();
    resize(size);
    setFixedSize(size);
}

void myPushButton::enterEvent(QEvent *)
{
    if (isEnabled()) {
        m_hover = true;
        update();
    }
}

void myPushButton::leaveEvent(QEvent *)
{
    // Unconditional, so a button disabled under the mouse does not keep its hover look after the
    // mouse leaves.
    m_hover = false;
    update();
}

void myPushButton::drawLook(QPainter &painter, const QRect &textRect, const QPixmap &picture,
                            const QColor &color, const QString &text)
{
    painter.drawPixmap(0, 0, picture);
    if (text.isEmpty())
        return;
    painter.setPen(color);
    painter.drawText(textRect, Qt::AlignCenter, text);
}

void myPushButton::paintEvent(QPaintEvent *event)
{
    QPushButton::paintEvent(event);

    QPainter painter(this);
    // Centring in the shortened rectangle moves the text by half of m_textTop: 20 on a 60 pixel
    // high button shifts the centre from 30 to 40.
    const QRect textRect(0, m_textTop, width(), height() - m_textTop);

    if (m_normalPixmap.isNull()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().brush(QPalette::Window));
        painter.drawRect(textRect);
    } else {
        QFont font;
        font.setPixelSize(qRound(m_fontSize * g_uiScale));
        font.setWeight(QFont::Normal);
        painter.setFont(font);

        // Form buttons carry their text in QAbstractButton; take it once.
        if (m_text.isEmpty()) {
            // From here on a later setText no longer changes the drawn text, and a checked text
            // set beside an empty normal text is overwritten.
            m_text = text();
            m_checkedText = m_text;
        }
        if (!isEnabled())
            painter.setOpacity(0.5);

        if (!m_hover && !m_checked)
            drawLook(painter, textRect, m_normalPixmap, m_normalColor, m_text);
        else if (m_hover && !m_checked)
            drawLook(painter, textRect, m_hoverPixmap, m_hoverColor, m_text);
        else if (!m_hover && m_checked)
            drawLook(painter, textRect, m_checkedPixmap, m_checkedColor, m_checkedText);
        else
            drawLook(painter, textRect, m_checkedHoverPixmap, m_checkedHoverColor, m_checkedText);

        // Qt's own checked state (checkable buttons) shows the checked look on top.
        if (!(!m_hover && m_checked) && isChecked())
            drawLook(painter, textRect, m_checkedPixmap, m_checkedColor, m_checkedText);
    }

    // The painter keeps the 0.5 opacity of a disabled picture button, so its badge is dimmed as
    // well.
    if (m_betaMark) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        const QRect badge(int(width() - 40 * double(g_uiScale)), m_betaTop,
                          int(40 * double(g_uiScale)), int(18 * double(g_uiScale)));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#f00")));
        painter.drawRoundedRect(badge, 9, 9);
        QFont font;
        font.setPixelSize(qRound(12 * g_uiScale));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, QStringLiteral("Beta"));
    }
}
