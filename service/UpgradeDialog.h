#pragma once

#include "ServiceGlobals.h"

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>

class QPropertyAnimation;
class Ui_UpgradeDialog;

// What the prompt offers.
enum UpgradeMode : int {
    UpgradeFirmware = 0,    // device firmware: reminder "upgrade_fireware", key of the selected model
    UpgradeProgram = 1,     // this program: reminder "upgrade_app", key "Kelvo"
    UpgradeApplication = 2, // the selected model's tuning application: "upgrade_app", model key
};

// Frameless modal prompt for one update. Callers fill it with SetUpgradeInfo, place it, exec()
// it, read m_accepted and delete it. The "do not remind" box writes its setting at once.
class UpgradeDialog : public QDialog
{
    Q_OBJECT

public:
    explicit UpgradeDialog(QWidget *parent = nullptr);
    ~UpgradeDialog() override;

    void SetUpgradeInfo(int mode, const QString &log, bool isDebug);

    bool m_accepted = false;

private slots:
    void on_QBtn_upgrade_clicked();
    void on_QBtn_Cancel_clicked();
    void on_QBtn_Close_clicked();
    void on_QBtn_upgrade_sure_clicked();
    void on_QBtn_notupgrade_clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void InitStyle();
    void LoadRemindState();
    void StartShake();

    Ui_UpgradeDialog *ui = nullptr;
    bool m_isPressed = false;
    QPoint m_dragOffset;
    int m_mode = UpgradeFirmware;
    QPixmap m_background;
    QString m_newVersion;
    QPointer<QPropertyAnimation> m_shake;
};
