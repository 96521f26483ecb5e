#pragma once

#include <QLabel>

// Label that draws its own text lines below QLabel's painting, with extra line spacing.
class CustomLabel : public QLabel
{
public:
    explicit CustomLabel(QWidget *parent = nullptr);

    int m_lineSpacing;
    QString m_text; // lines separated by '\n'

protected:
    void paintEvent(QPaintEvent *event) override;
};
