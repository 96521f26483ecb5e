/*
 * Shows the chosen model and offers to open its application. SetDevInfo keeps the catalogue entry
 * in m_devInfo, and UpdateLabel derives the texts from that copy, so RetranslateUI can redo them
 * in a new language without being given the entry again. A click is passed on to
 * MainWindow::OpenModelApp.
 */
#include "DeviceInfoForm.h"
#include "ui_DeviceInfoForm.h"

#include "MainWindow.h"
#include "AppGlobals.h"

#include <QJsonArray>

DeviceInfoForm::DeviceInfoForm(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::DeviceInfoForm)
{
    ui->setupUi(this);
    ui->label_model_info->hide();
    ui->QBtn_RetryLink->setShortcut(QKeySequence(Qt::Key_Return));
}

DeviceInfoForm::~DeviceInfoForm()
{
    delete ui;
}

void DeviceInfoForm::SetDevInfo(const QJsonObject &entry, bool isDemo)
{
    m_devInfo = entry;
    m_isDemo = isDemo;
    UpdateLabel();
    show();
}

void DeviceInfoForm::UpdateLabel()
{
    ui->label_model->setText(m_devInfo.value(QStringLiteral("name")).toString());
    // The same word names both the list in the entry and the text field inside its elements.
    ui->label_model_note->setText(GetLocalText(m_devInfo, QStringLiteral("description"),
                                               QStringLiteral("description")));
    ui->QBtn_RetryLink->setText(tr("点击进入"));
}

QString DeviceInfoForm::GetLocalText(QJsonObject obj, QString arrayKey, QString fieldKey)
{
    const QJsonValue list = obj.value(arrayKey);
    if (!list.isArray())
        return QString();
    const QString code = languageCode(g_languageId);
    const QJsonArray items = list.toArray();
    // With g_languageId 2 the code is "zh", so an element marked "en" is passed over and the first
    // one marked "zh" supplies the text. There is no fallback to another language: without a match
    // the label is blank.
    for (const QJsonValue &item : items) {
        const QJsonObject element = item.toObject();
        if (element.value(QStringLiteral("mark")).toString() == code)
            return element.value(fieldKey).toString();
    }
    return QString();
}

void DeviceInfoForm::RetranslateUI()
{
    setWindowTitle(tr("Form"));
    ui->QBtn_RetryLink->setText(tr("点击进入"));
    UpdateLabel();
}

void DeviceInfoForm::on_QBtn_RetryLink_clicked()
{
    if (g_mainWindow)
        g_mainWindow->OpenModelApp();
}
