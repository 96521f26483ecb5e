#pragma once

#include <QDialog>
#include <QPoint>
#include <QString>

class Ui_QMsgBox;

// Kind of a message box: its window title and picture. Any value not listed shows as Warning.
namespace MsgType {
enum Type : int {
    Warning = 1,
    Info = 2,
    Error = 3,
    UpgradeFailed = 4,
    UpgradeSucceeded = 5,
    UsbDisconnected = 6,
    ConnectFailed = 7,
};
}

// Button set of a message box. Modes 2, 8, 9, 10 and any value not listed keep the form's
// three buttons as they are (without text); they differ only in the codes the buttons write.
namespace MsgButton {
enum Mode : int {
    Ok = 0,
    OkCancel = 1,
    IgnoreOkCancel = 3,
    YesNo = 4,
    ResultCode = 5,
    Exit = 6,
    NoButton = 7,
};
}

// The program's modal message box: centred on (x, y) in global coordinates, picture and title
// by type, buttons by mode, closing itself after autoCloseMs (0: never). Return accepts it in
// every mode, also when no button is shown.
class QMsgBox : public QDialog
{
    Q_OBJECT

public:
    QMsgBox(QWidget *parent, const QString &text, int x, int y, int type, int buttons, int autoCloseMs);
    ~QMsgBox() override;

    void InitMsgBoxUI();
    void SetMsgTypeIcon();
    void SetMsgBoxButton();

    // Code written by the button slots; 0 after set-up.
    int m_result = 0;
    Ui_QMsgBox *ui = nullptr;
    int m_buttonMode = 0;
    int m_autoCloseMs = 0;
    int m_msgType = 0;
    QString m_text;
    QPoint m_center;

private slots:
    void on_QB_CloseDlg_clicked();
    void on_QB_skip_clicked();
    void on_QB_next_clicked();
    void on_QB_cancel_clicked();
};

// Runs one box without parent and returns: in MsgButton::ResultCode the code of the button
// pressed (next 2, skip 0, cancel 1; 0 when closed otherwise), in every other mode 1 when it
// was accepted and 0 when not.
int showMsg(const QString &text, int x, int y, int type, int buttons, int autoCloseMs);
