/*
 * Shows the start arguments and turns button clicks and script steps into messages to the
 * launcher. A name goes through messageFor to become the text; send then finds the socket, waits
 * for the answer and reports the outcome in the window and on the standard output. Sending blocks
 * the window, for up to about the 5000 ms limit.
 */
#include "StandinWindow.h"
#include "ui_StandinWindow.h"

#include "StandinMessage.h"

#include <QApplication>
#include <QPushButton>
#include <QTextStream>

#include <cstdio>

StandinWindow::StandinWindow(const QString &model, const QStringList &arguments, QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::StandinWindow)
    , m_model(model)
    , m_arguments(arguments)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("%1 (stand-in)").arg(model));
    ui->label_model->setText(QStringLiteral("Tuning application of %1").arg(model));
    QStringList lines;
    for (int i = 0; i < arguments.size(); ++i)
        lines << QStringLiteral("%1: [%2]").arg(i + 1).arg(arguments.at(i));
    ui->edit_args->setPlainText(lines.join(QLatin1Char('\n')));

    connect(ui->QBtn_close, &QPushButton::clicked, this, [this] {
        // send returns only after the answer or a failure, so the exchange is over before the
        // quit.
        sendNamed(QStringLiteral("close"));
        // The real application ends after telling the launcher.
        qApp->quit();
    });
    connect(ui->QBtn_upgrade, &QPushButton::clicked, this, [this] { sendNamed(QStringLiteral("upgrade")); });
    connect(ui->QBtn_firmware, &QPushButton::clicked, this, [this] { sendNamed(QStringLiteral("firmware")); });
    connect(ui->QBtn_notSupported, &QPushButton::clicked, this,
            [this] { sendNamed(QStringLiteral("notsupported")); });
    connect(ui->QBtn_recheck, &QPushButton::clicked, this, [this] { sendNamed(QStringLiteral("recheck")); });
}

StandinWindow::~StandinWindow()
{
    delete ui;
}

QString StandinWindow::messageFor(const QString &name) const
{
    // The third argument leads the text: with "abc" there it is "abc__VX__close". value() gives an
    // empty string when fewer arguments came.
    if (name == QLatin1String("close"))
        return m_arguments.value(2) + QStringLiteral("__VX__close");
    if (name == QLatin1String("upgrade"))
        return QStringLiteral("upgrade__") + m_model;
    if (name == QLatin1String("firmware"))
        return QStringLiteral("firewareupgrade__") + m_model;
    if (name == QLatin1String("notsupported"))
        return QStringLiteral("not_support_model");
    if (name == QLatin1String("recheck"))
        return QStringLiteral("new_model_recheck_sn");
    return QString();
}

void StandinWindow::sendNamed(const QString &name)
{
    send(messageFor(name));
}

bool StandinWindow::send(const QString &text)
{
    QString detail;
    const QString socket = launcherSocketPath(m_arguments.value(0), &detail);
    const SendResult result = socket.isEmpty() ? SendResult::Refused : sendAppMessage(socket, text, 5000, &detail);
    // The three texts go in by one arg call, so a "%2" inside a raw text is printed as it is.
    const QString line = QStringLiteral("sent \"%1\": %2 %3").arg(text, QLatin1String(sendResultName(result)), detail);
    ui->label_result->setText(line);
    QTextStream(stdout) << line.trimmed() << '\n';
    // Pushes the line out at once even when the standard output is a pipe, which stdio would
    // buffer.
    std::fflush(stdout);
    return result == SendResult::Answered;
}
