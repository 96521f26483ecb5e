#include "QMsgBox.h"
#include "ui_QMsgBox.h"

#include "AppGlobals.h"
#include "UiScale.h"

#include <QShortcut>
#include <QTimer>

QMsgBox::QMsgBox(QWidget *parent, const QString &text, int x, int y, int type, int buttons, int autoCloseMs)
    : QDialog(parent)
    , ui(new Ui_QMsgBox)
{
    ui->setupUi(this);
    m_buttonMode = buttons;
    m_autoCloseMs = autoCloseMs;
    m_msgType = type;
    m_text = text;
    m_center = QPoint(x, y);
    ui->QWidget_Title_Label->hide();
    ui->QB_CloseDlg->hide();
    InitMsgBoxUI();
}

QMsgBox::~QMsgBox()
{
    delete ui;
}

void QMsgBox::InitMsgBoxUI()
{
    m_result = 0;
    // No window-type bits: a parentless box is a framed top-level window with only a close button.
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    SetMsgTypeIcon();
    SetMsgBoxButton();
    ui->QMSG_content->setText(m_text);

    if (m_autoCloseMs != 0)
        QTimer::singleShot(m_autoCloseMs, this, &QWidget::close);

    ui->QB_next->setShortcut(QKeySequence(Qt::Key_Enter));
    // Return belongs to the whole box, so it accepts even when QB_next is hidden.
    auto *returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    returnKey->setContext(Qt::WindowShortcut);
    connect(returnKey, &QShortcut::activated, this, &QMsgBox::on_QB_next_clicked);

    scaleDescendants(this, DescendantSize::Fixed);
    resize(scaledLength(392), scaledLength(210));
    // The fixed-size hint only means something to Windows; elsewhere the size itself is fixed.
    setFixedSize(size());
    const QSize button(scaledLength(90), scaledLength(30));
    ui->QB_cancel->setFixedSize(button);
    ui->QB_next->setFixedSize(button);
    ui->QB_skip->setFixedSize(button);

    // Once moved, Qt does not place the box again when it is shown.
    move(m_center.x() - width() / 2, m_center.y() - height() / 2);
}

void QMsgBox::SetMsgTypeIcon()
{
    QString title;
    QString picture;
    switch (m_msgType) {
    case MsgType::Info:
        title = tr("提示");
        picture = QStringLiteral("Info_ico");
        break;
    case MsgType::Error:
        title = tr("错误");
        picture = QStringLiteral("Error_ico");
        break;
    // The pictures of these four are not among the resources: the box shows none.
    case MsgType::UpgradeFailed:
        title = tr("固件更新失败");
        picture = QStringLiteral("Upgrade_fail");
        break;
    case MsgType::UpgradeSucceeded:
        title = tr("固件更新成功");
        picture = QStringLiteral("Upgrade_success");
        break;
    case MsgType::UsbDisconnected:
        title = tr("USB连接已断开");
        picture = QStringLiteral("CloseUSB");
        break;
    case MsgType::ConnectFailed:
        title = tr("连接失败");
        picture = QStringLiteral("CloseUSB");
        break;
    default:
        title = tr("警告");
        picture = QStringLiteral("Warn_ico");
        break;
    }
    ui->QMsg_ICON->setPixmap(scaledPixmap(g_imagePrefix + picture));
    ui->QWidget_Title_Label->setText(title);
    setWindowTitle(title);
}

void QMsgBox::SetMsgBoxButton()
{
    switch (m_buttonMode) {
    case MsgButton::Ok:
        ui->QB_skip->hide();
        ui->QB_cancel->hide();
        ui->QB_next->setText(tr("确定"));
        break;
    case MsgButton::OkCancel:
        ui->QB_skip->hide();
        ui->QB_cancel->setText(tr("取消"));
        ui->QB_next->setText(tr("确定"));
        break;
    case MsgButton::IgnoreOkCancel:
        ui->QB_skip->setText(tr("忽略"));
        ui->QB_cancel->setText(tr("取消"));
        ui->QB_next->setText(tr("确定"));
        break;
    case MsgButton::YesNo:
        ui->QB_skip->hide();
        ui->QB_cancel->setText(tr("否"));
        ui->QB_next->setText(tr("是"));
        break;
    case MsgButton::Exit:
        ui->QB_skip->setText(tr("退出"));
        ui->QB_cancel->hide();
        ui->QB_next->hide();
        break;
    case MsgButton::NoButton:
        ui->QB_skip->hide();
        ui->QB_cancel->hide();
        ui->QB_next->hide();
        break;
    default:
        // The form's buttons as they are.
        break;
    }
}

void QMsgBox::on_QB_CloseDlg_clicked()
{
    close();
}

void QMsgBox::on_QB_skip_clicked()
{
    switch (m_buttonMode) {
    case MsgButton::ResultCode:
    case 10:
        m_result = 0;
        break;
    case 9:
        m_result = 3;
        break;
    default:
        m_result = 1;
        break;
    }
    close();
}

void QMsgBox::on_QB_next_clicked()
{
    const bool coded = m_buttonMode == MsgButton::ResultCode || m_buttonMode == 9 || m_buttonMode == 10;
    m_result = coded ? 2 : 0;
    accept();
}

void QMsgBox::on_QB_cancel_clicked()
{
    m_result = 1;
    reject();
}

int showMsg(const QString &text, int x, int y, int type, int buttons, int autoCloseMs)
{
    QMsgBox box(nullptr, text, x, y, type, buttons, autoCloseMs);
    const int accepted = box.exec();
    if (buttons == MsgButton::ResultCode)
        return box.m_result;
    return accepted == QDialog::Accepted ? 1 : 0;
}
