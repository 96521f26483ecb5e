/*
 * Builds the About box and hides a way into developer mode behind its logo. InitAboutDlg fills the
 * labels and prepares the click timer. Presses on the logo are counted in mousePressEvent, and a
 * full run sends sigDevCheck to Slot_DevModelCheck through the event queue. The update button only
 * emits sig_upgrade and closes, leaving the work to whoever is connected.
 */
#include "AboutDlg.h"
#include "ui_AboutDlg.h"

#include "AppGlobals.h"
#include "CheckUpgrade.h"
#include "DevModelDialog.h"
#include "MainWindow.h"
#include "QMsgBox.h"
#include "UiScale.h"

#include <QMouseEvent>
#include <QTimer>

AboutDlg::AboutDlg(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_AboutDlg)
{
    ui->setupUi(this);
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    InitAboutDlg();
}

AboutDlg::~AboutDlg()
{
    delete ui;
}

void AboutDlg::InitAboutDlg()
{
    // The window frame's title and close button serve instead.
    ui->QB_CloseDlg->hide();
    ui->QWidget_Title_Label->hide();
    ui->label_aboutlogo->setPixmap(scaledPixmap(g_imagePrefix + QStringLiteral("About_logo")));
    ui->QLabel_About_softwareVersion->setText(kAppVersion);
    ui->label_flag_value->setText(QString::number(79));
    ui->QLabel_About_copyright->setText(tr("版权所有 © 2026 Kelvo，保留所有权利。"));

    // An empty g_latestAppVersion counts as up to date, so the update button stays hidden until a
    // different version is known.
    const bool newest = g_latestAppVersion.isEmpty() || g_latestAppVersion == kAppVersion;
    ui->QBtn_Software->setVisible(!newest);
    ui->label_last_version->setVisible(newest);

    m_clickCount = 0;
    m_clickTimer = new QTimer(this);
    // QTimer repeats by default, so it is stopped here; a pause of 2000 ms thus clears the count
    // once.
    connect(m_clickTimer, &QTimer::timeout, this, [this] {
        m_clickTimer->stop();
        m_clickCount = 0;
    });
    // Queued: the check runs after the mouse event has been handled.
    connect(this, &AboutDlg::sigDevCheck, this, &AboutDlg::Slot_DevModelCheck, Qt::QueuedConnection);

    scaleDescendants(this);
    resize(scaledLength(380), scaledLength(413));
    // The fixed-size hint only means something to Windows; elsewhere the size itself is fixed.
    setFixedSize(size());
}

void AboutDlg::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // The logo label takes no presses, so presses on it arrive here.
    if (!ui->label_aboutlogo->geometry().contains(event->localPos().toPoint()))
        return;
    // Presses 1 to 11 raise the count to 11; the twelfth finds 11 > 10, resets it and emits.
    if (m_clickCount > 10) {
        m_clickCount = 0;
        emit sigDevCheck();
    } else {
        ++m_clickCount;
        m_clickTimer->start(2000);
    }
}

void AboutDlg::on_QB_CloseDlg_clicked()
{
    close();
}

void AboutDlg::on_QBtn_Software_clicked()
{
    emit sig_upgrade();
    close();
}

void AboutDlg::Slot_DevModelCheck()
{
    if (g_devMode) {
        const QPoint centre = g_mainWindow ? g_mainWindow->geometry().center() : geometry().center();
        showMsg(tr("当前已是开发者模式"), centre.x(), centre.y(), MsgType::Info, MsgButton::NoButton, 2000);
        return;
    }
    // A non-null pointer means an outer call is still inside exec(), whose nested event loop can
    // deliver this slot again.
    if (m_devDialog)
        return;
    m_devDialog = new DevModelDialog(nullptr);
    m_devDialog->exec();
    m_devDialog->deleteLater();
    m_devDialog = nullptr;
    // The flag changes only if the right code was entered; after a cancelled dialog the About box
    // stays open.
    if (g_devMode)
        close();
}
