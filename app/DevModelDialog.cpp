/*
 * Compares the typed text with a code read from the settings at construction and, on a match, sets
 * the global developer flag and has the main window refresh its models. The dialog keeps no result
 * of its own; the flag is the outcome.
 */
#include "DevModelDialog.h"
#include "ui_DevModelDialog.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "CheckUpgrade.h"
#include "MainWindow.h"
#include "QMsgBox.h"
#include "UiScale.h"

#include <QSettings>

// This value holds only until the first dialog is constructed, which overwrites it.
QString g_devAccessCode = QStringLiteral("V3.7.2");

DevModelDialog::DevModelDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_DevModelDialog)
{
    ui->setupUi(this);
    const AppSettings settings(QStringLiteral("setting"));
    g_devAccessCode = settings.value(QStringLiteral("devAccessCode"), QStringLiteral("V3.7.2")).toString();
    InitDevModelUI();
}

DevModelDialog::~DevModelDialog()
{
    delete ui;
}

void DevModelDialog::InitDevModelUI()
{
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    ui->QWidget_Title_Label->hide();
    ui->QB_CloseDlg->hide();
    ui->QB_next->setShortcut(QKeySequence(Qt::Key_Return));
    // The code can be typed at once; the focus is the field's when the dialog is shown.
    ui->QEdit_Encry->setFocus();

    scaleDescendants(this);
    resize(scaledLength(318), scaledLength(183));
    // Freezes the size set just before, so it has to follow resize().
    setFixedSize(size());
}

void DevModelDialog::on_QB_next_clicked()
{
    // Compared exactly as typed: no trimming, no case folding.
    if (ui->QEdit_Encry->text() == g_devAccessCode) {
        // Set before the refresh, so the reload already runs in developer mode.
        g_devMode = true;
        if (g_mainWindow)
            g_mainWindow->Slot_RefreshModelList();
        close();
        return;
    }
    const QPoint centre = g_mainWindow ? g_mainWindow->geometry().center() : geometry().center();
    showMsg(tr("指令错误"), centre.x(), centre.y(), MsgType::Error, MsgButton::Ok, 0);
}

void DevModelDialog::on_QB_skip_clicked()
{
    close();
}
