#pragma once

#include <QStringList>
#include <QWidget>

namespace Ui {
class StandinWindow;
}

// The stand-in tuning application's window: the arguments it was started with and one button
// per application message. The message texts are the launcher's contract.
class StandinWindow : public QWidget
{
    Q_OBJECT

public:
    StandinWindow(const QString &model, const QStringList &arguments, QWidget *parent = nullptr);
    ~StandinWindow() override;

    // "close", "upgrade", "firmware", "notsupported", "recheck": the text that button sends.
    QString messageFor(const QString &name) const;
    // Sends one text to the launcher named by the first argument; true when it answered.
    bool send(const QString &text);

private:
    void sendNamed(const QString &name);

    Ui::StandinWindow *ui;
    QString m_model;
    QStringList m_arguments;
};
