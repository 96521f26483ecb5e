#pragma once

#include <QColor>
#include <QPixmap>
#include <QPushButton>
#include <QSize>
#include <QVariant>

// Push button drawn from pictures: four looks (normal, hover, checked, checked + hover), an
// optional centred text and an optional "Beta" badge. The checked look is its own flag,
// independent of Qt's checkable state.
class myPushButton : public QPushButton
{
    Q_OBJECT

public:
    explicit myPushButton(QWidget *parent = nullptr);

    bool GetChecked() const;
    void SetChecked(bool checked);
    // An invalid checkedHover colour falls back to hover.
    void SetTextColor(QColor normal, QColor hover, QColor checked, QColor checkedHover);
    // An empty checkedText means the same text in the checked looks.
    void SetBtnText(QString text, QString checkedText);
    void SetFontSize(int pixels);
    void SetTextTop(int pixels);
    void SetBetaMark(int top);
    // Fixed picture and button size; used by the next SetPixmaps.
    void SetPixmapSize(int width, int height);
    // Loads the pictures and fixes the button size to the normal picture (or the fixed size).
    void SetPixmaps(QString normal, QString hover, QString checked);

    bool m_hover = false;
    bool m_checked = false;
    bool m_fixedPixmapSize = false;
    QSize m_pixmapSize;
    QVariant m_data = 0;
    QString m_text;
    QString m_checkedText;
    QPixmap m_normalPixmap;
    QPixmap m_hoverPixmap;
    QPixmap m_checkedPixmap;
    QPixmap m_checkedHoverPixmap;
    QColor m_normalColor = QColor(QStringLiteral("#fff"));
    QColor m_hoverColor = QColor(QStringLiteral("#F00"));
    QColor m_checkedColor = QColor(QStringLiteral("#FFF"));
    QColor m_checkedHoverColor;
    int m_textTop = 0;
    int m_fontSize = 12;
    bool m_betaMark = false;
    int m_betaTop = 0;

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap loadPicture(const QString &path) const;
    void drawLook(QPainter &painter, const QRect &textRect, const QPixmap &picture,
                  const QColor &color, const QString &text);
};
