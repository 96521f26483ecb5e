/*
 * Shows one update offer and takes the user's answer. SetUpgradeInfo has to run before the dialog
 * is shown, because the texts, the reminder lookup, the rule of the upgrade button and the painted
 * background depend on the mode and version it sets. A firmware offer is accepted only with its
 * confirmation box ticked; otherwise the box shakes. Accepting sets m_accepted, while cancel and
 * close leave it false. A process-wide flag marks a running shake, and both its normal end and the
 * destructor clear it.
 */
#include "UpgradeDialog.h"
#include "ui_UpgradeDialog.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "CheckUpgrade.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "UiScale.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSettings>


namespace {

const int kDesignWidth = 446;
const int kDesignHeight = 408;

QString reminderApplication(int mode)
{
    return mode == UpgradeFirmware ? QStringLiteral("upgrade_fireware") : QStringLiteral("upgrade_app");
}

QString reminderKey(int mode)
{
    return mode == UpgradeProgram ? QStringLiteral("Kelvo") : selectedModelSettingsKey();
}

// The "version" of the model's last unpacked package, empty when there is no record.
QString storedAppVersion()
{
    AppSettings store(QStringLiteral("jsondata"));
    const QString record = decompressFromHex(store.value(selectedModelSettingsKey()).toString());
    const QStringList parts = record.split(QStringLiteral("__V__"), Qt::KeepEmptyParts);
    // The split gives at least one part even for empty text, so last() has something to return. A
    // part that is not JSON becomes an empty object and thus an empty version, while
    // "a__V__{"version":"1.2"}" gives "1.2".
    const QJsonObject entry = QJsonDocument::fromJson(parts.last().toUtf8()).object();
    return entry.value(QStringLiteral("version")).toString();
}

} // namespace

UpgradeDialog::UpgradeDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_UpgradeDialog)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);
    // With no frame and a translucent background, the window's visible shape is what paintEvent
    // draws, and moving it is left to the mouse handlers.
    setAttribute(Qt::WA_TranslucentBackground);
    InitStyle();
}

UpgradeDialog::~UpgradeDialog()
{
    // A shake cut short never reports finished; without this the flag would block every
    // later shake of the run.
    if (m_shake) {
        // m_shake is a QPointer that turns null once its animation is deleted, so this branch is
        // entered only while this dialog's own animation exists. A flag set by another dialog's
        // shake is left alone.
        m_shake->stop();
        g_shakeRunning = false;
    }
    delete ui;
}

void UpgradeDialog::InitStyle()
{
    const QString normal = g_imagePrefix + QStringLiteral("QBTN_Normal");
    const QString focus = g_imagePrefix + QStringLiteral("QBTN_Focus");
    for (myPushButton *button : {ui->QBtn_upgrade, ui->QBtn_Cancel}) {
        button->SetPixmaps(normal, focus, normal);
        button->SetTextColor(QColor(QStringLiteral("#fff")), QColor(QStringLiteral("#fff")),
                             QColor(QStringLiteral("#fff")), QColor());
    }
    ui->QBtn_Close->SetPixmaps(g_imagePrefix + QStringLiteral("Main_Close_Normal"),
                               g_imagePrefix + QStringLiteral("Main_Close_Focus"),
                               g_imagePrefix + QStringLiteral("Main_Close_Normal"));
    for (myPushButton *box : {ui->QBtn_upgrade_sure, ui->QBtn_notupgrade}) {
        box->SetPixmaps(g_imagePrefix + QStringLiteral("Check_normal"),
                        g_imagePrefix + QStringLiteral("Check_normal"),
                        g_imagePrefix + QStringLiteral("check_sel"));
    }

    ui->label_Debug->hide();
    ui->label_Debug->setStyleSheet(QStringLiteral("color:#f00"));
    ui->textEdit->setReadOnly(true);
    ui->textEdit->setStyleSheet(QStringLiteral("background:transparent;border:none;color:#d6dbe1;"));
    // Return acts as a click on the upgrade button, so for firmware it is held to the confirmation
    // box as well.
    ui->QBtn_upgrade->setShortcut(QKeySequence(Qt::Key_Return));

    scaleDescendants(this);
    resize(scaledLength(width()), scaledLength(height()));
    // paintEvent scales the background from the same two design constants; change them together
    // with it, or picture and window no longer match.
    setFixedSize(scaledLength(kDesignWidth), scaledLength(kDesignHeight));
}

void UpgradeDialog::SetUpgradeInfo(int mode, const QString &log, bool isDebug)
{
    m_mode = mode;
    ui->label_Debug->setVisible(isDebug);

    // Without a selected model this is null, and the name and the model's version below become
    // empty text.
    const MachineInfo *model = selectedModel();
    const QString modelName = model ? model->macName : QString();
    if (mode == UpgradeFirmware) {
        m_background = QPixmap(g_imagePrefix + QStringLiteral("Fireware_BK"));
        m_newVersion = model ? model->firmwareVersion : QString();
        ui->label_model->setText(modelName);
        ui->label_tie->setText(tr("检测到新固件版本：%1").arg(m_newVersion));
        ui->label_old_version->setText(tr("当前固件版本：%1").arg(g_deviceVersion));
    } else if (mode == UpgradeProgram) {
        m_background = QPixmap(g_imagePrefix + QStringLiteral("Software_BK"));
        m_newVersion = g_latestAppVersion;
        ui->label_model->setText(QStringLiteral("Kelvo"));
        ui->label_tie->setText(tr("检测到新软件版本：%1").arg(m_newVersion));
        ui->label_old_version->setText(tr("当前软件版本：%1").arg(kAppVersion));
    } else {
        m_background = QPixmap(g_imagePrefix + QStringLiteral("Software_BK"));
        // The offered version comes from the model's catalogue entry, the current one from the
        // record stored for that model.
        m_newVersion = model ? model->entry.value(QStringLiteral("version")).toString() : QString();
        ui->label_model->setText(modelName);
        ui->label_tie->setText(tr("检测到新软件版本：%1").arg(m_newVersion));
        ui->label_old_version->setText(tr("当前软件版本：%1").arg(storedAppVersion()));
    }

    // These modes are accepted without the confirmation box, so it and its warning go. Nothing
    // shows them again, so a dialog filled this way cannot serve a firmware offer later.
    if (mode == UpgradeProgram || mode == UpgradeApplication) {
        ui->QBtn_upgrade_sure->hide();
        ui->label_upgrade_danger->hide();
        // Unscaled on purpose: the log area keeps this height at every scale.
        ui->textEdit->setFixedHeight(150);
    }
    ui->textEdit->setText(log);
    // Reads m_mode and m_newVersion, so it must come after both are set.
    LoadRemindState();
    update();
}

void UpgradeDialog::LoadRemindState()
{
    AppSettings reminder(reminderApplication(m_mode));
    const QString key = reminderKey(m_mode);
    // The stored value is a version, not a flag: with "1.2" stored, an offer of 1.2 ticks the box
    // and one of 1.3 does not. Without contains(), a missing key would read as empty text and
    // match an empty m_newVersion.
    if (reminder.contains(key) && reminder.value(key).toString() == m_newVersion)
        ui->QBtn_notupgrade->SetChecked(true);
}

void UpgradeDialog::on_QBtn_upgrade_clicked()
{
    if (m_mode != UpgradeFirmware || ui->QBtn_upgrade_sure->GetChecked()) {
        m_accepted = true;
        accept();
        return;
    }
    StartShake();
}

void UpgradeDialog::StartShake()
{
    // A second shake would take the box's displaced position in mid-motion as its resting place
    // and leave it there.
    if (g_shakeRunning)
        return;
    g_shakeRunning = true;

    myPushButton *box = ui->QBtn_upgrade_sure;
    const QRect geometry(box->pos(), box->size());
    auto *animation = new QPropertyAnimation(box, "geometry");
    animation->setEasingCurve(QEasingCurve::InOutSine);
    animation->setDuration(300);
    animation->setStartValue(geometry);
    animation->setEndValue(geometry);
    int offset = 5;
    // Keys sit at steps of 0.05 from 0.05 to 0.95. The offset flips on odd i only, so each side
    // holds for two keys: -5 at 1 and 2, +5 at 3 and 4, and so on to +5 at 19. The start and end
    // values are the resting place, so the box finishes where it began.
    for (int i = 1; i <= 19; ++i) {
        if (i % 2 == 1)
            offset = -offset;
        animation->setKeyValueAt(i * 0.05, geometry.translated(offset, 0));
    }
    m_shake = animation;
    // Passing this as context disconnects the lambda when the dialog goes.
    connect(animation, &QAbstractAnimation::finished, this, [animation] {
        g_shakeRunning = false;
        animation->deleteLater();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void UpgradeDialog::on_QBtn_Cancel_clicked()
{
    reject();
}

void UpgradeDialog::on_QBtn_Close_clicked()
{
    reject();
}

void UpgradeDialog::on_QBtn_upgrade_sure_clicked()
{
    // The box is a push button, so its tick is flipped by hand.
    ui->QBtn_upgrade_sure->SetChecked(!ui->QBtn_upgrade_sure->GetChecked());
}

void UpgradeDialog::on_QBtn_notupgrade_clicked()
{
    ui->QBtn_notupgrade->SetChecked(!ui->QBtn_notupgrade->GetChecked());
    AppSettings reminder(reminderApplication(m_mode));
    const QString key = reminderKey(m_mode);
    // The state after the flip decides. Unticking removes the key, so LoadRemindState finds
    // nothing to match next time; cancelling the dialog afterwards does not undo either change.
    if (ui->QBtn_notupgrade->GetChecked())
        reminder.setValue(key, m_newVersion);
    else
        reminder.remove(key);
}

void UpgradeDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPixmap picture = m_background.scaled(scaledLength(kDesignWidth), scaledLength(kDesignHeight),
                                                Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    painter.drawPixmap(rect(), picture, picture.rect());
}

void UpgradeDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_isPressed = true;
    // Keeps the cursor's distance from the window's corner. A press at (300, 200) on a window at
    // (250, 150) stores (50, 50); moving to (310, 205) then puts the window at (260, 155).
    m_dragOffset = event->globalPos() - pos();
    event->accept();
}

void UpgradeDialog::mouseMoveEvent(QMouseEvent *event)
{
    // m_isPressed rules out moves whose press this dialog did not take. The equality test pauses
    // the drag while a second button is held.
    if (m_isPressed && event->buttons() == Qt::LeftButton) {
        move(event->globalPos() - m_dragOffset);
        event->accept();
    }
}

void UpgradeDialog::mouseReleaseEvent(QMouseEvent *)
{
    // The release of any button ends the drag, until the left one is pressed again.
    m_isPressed = false;
}
