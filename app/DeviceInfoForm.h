#pragma once

#include <QJsonObject>
#include <QWidget>

namespace Ui {
class DeviceInfoForm;
}

// Model info form over the status panel: the selected model's name, its description in the
// UI language and the button that opens the model's application.
class DeviceInfoForm : public QWidget
{
    Q_OBJECT

public:
    explicit DeviceInfoForm(QWidget *parent = nullptr);
    ~DeviceInfoForm() override;

    // Stores the catalogue entry, fills the labels and shows the form.
    void SetDevInfo(const QJsonObject &entry, bool isDemo);
    void UpdateLabel();
    // obj[arrayKey] is an array of {"mark": language code, fieldKey: text}; the text of the
    // first element whose mark equals the UI language's code exactly, else empty.
    QString GetLocalText(QJsonObject obj, QString arrayKey, QString fieldKey);
    void RetranslateUI();

    Ui::DeviceInfoForm *ui;
    QJsonObject m_devInfo;
    bool m_isDemo = false;

private slots:
    void on_QBtn_RetryLink_clicked();
};
