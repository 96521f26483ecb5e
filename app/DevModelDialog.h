#pragma once

#include <QDialog>
#include <QString>

class Ui_DevModelDialog;

// The developer-mode access code: setting "devAccessCode" of the group "setting", "V3.7.2"
// when not set; read each time the developer dialog opens.
extern QString g_devAccessCode;

// Asks for the access code. The exact code (same characters, same case, nothing trimmed)
// switches developer mode on for the rest of the run and reloads the catalogue; a wrong one
// is reported and the dialog stays open. The field has the focus at opening; Return and the
// keypad's Enter confirm as "确定" does.
class DevModelDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DevModelDialog(QWidget *parent = nullptr);
    ~DevModelDialog() override;

    void InitDevModelUI();

    Ui_DevModelDialog *ui = nullptr;

private slots:
    void on_QB_next_clicked();
    void on_QB_skip_clicked();
};
