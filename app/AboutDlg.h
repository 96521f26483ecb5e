#pragma once

#include <QDialog>

class DevModelDialog;
class QMouseEvent;
class QTimer;
class Ui_AboutDlg;

// The About box: logo, version, identification number, rights notice, and either the program
// update button or the note that this is the newest version. Twelve quick left clicks on the
// logo, each within 2000 ms of the one before, open the developer-mode check.
class AboutDlg : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDlg(QWidget *parent = nullptr);
    ~AboutDlg() override;

    void InitAboutDlg();

    Ui_AboutDlg *ui = nullptr;
    int m_clickCount = 0;
    QTimer *m_clickTimer = nullptr;
    DevModelDialog *m_devDialog = nullptr;

signals:
    void sig_upgrade();
    void sigDevCheck();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private slots:
    void on_QB_CloseDlg_clicked();
    void on_QBtn_Software_clicked();
    void Slot_DevModelCheck();
};
