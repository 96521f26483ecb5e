// A whole start as a user sees it: the catalogue from the local web service, tiles with their
// cover pictures, a simulated device identified and its model shown.
#include "AppStartup.h"
#include "CoverPicture.h"
#include "Language.h"
#include "DeviceInfoForm.h"
#include "DeviceState.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "SimDevice.h"
#include "TestPaths.h"
#include "UiScale.h"
#include "myPushButton.h"

#include <QJsonArray>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestWholeStart : public QObject
{
    Q_OBJECT

private slots:
    void deviceIdentifiedAndShown();
};


void TestWholeStart::deviceIdentifiedAndShown()
{
    g_uiScale = 1.0f;
    g_languageId = LanguageType::Chinese;
    // A first start: no data folder, no cached covers or catalogue.
    QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
         + QStringLiteral("/KELVO_DSP_APP")).removeRecursively();
    QSettings(QStringLiteral("_Kelvo"), QStringLiteral("jsondata")).clear();
    LocalService service;
    service.addFile("covers/a.png", coverPng(QColor("#30507a")));
    service.addFile("covers/a_hover.png", coverPng(QColor("#ffbe00")));
    service.addFile("covers/b.png", coverPng(QColor("#7a3030")));
    QVERIFY(service.start());
    const QJsonArray models{
        QJsonObject{{"macName", "Kelvo DSP-6"}, {"mcuVersion", "B7C8D9E0"},
                    {"pcCoverUrl", QJsonArray{service.url("files/covers/b.png")}}},
        QJsonObject{{"macName", "Kelvo DSP-8"}, {"name", "DSP-8"}, {"mcuVersion", "A1B2C3D4"},
                    {"pcCoverUrl", QJsonArray{service.url("files/covers/a.png"), service.url("files/covers/a_hover.png")}},
                    {"description", QJsonArray{QJsonObject{{"mark", "zh"}, {"description", "八通道处理器"}}}}},
    };
    service.setCatalogue(QJsonDocument(QJsonObject{{"macList", models}}));
    service.exportEnvironment();

    QTemporaryDir simDir(QStringLiteral("/tmp/kws-XXXXXX"));
    QVERIFY(simDir.isValid());
    qputenv("KELVO_HID_SIM_DIR", simDir.path().toUtf8());
    SimDevice device(simDir.path(), QStringLiteral("dsp8"));
    device.setVersion(QStringLiteral("A1B2C3D4E5F"));
    QVERIFY(device.start());

    qApp->setStyleSheet(loadScaledStyleSheet(1.0f));
    MainWindow window;
    window.show();
    const MainWindowTestAccess in(window);
    QTRY_COMPARE_WITH_TIMEOUT(in.status(), int(MainStatus::DeviceReady), 10000);

    // The device's model is selected: its tile checked, its info form shown.
    QCOMPARE(int(g_selectedModelIndex), 1);
    QCOMPARE(in.tiles().size(), 2);
    QTRY_VERIFY(in.tiles().at(1)->GetChecked());
    QVERIFY(!in.tiles().at(0)->GetChecked());
    auto *infoForm = window.findChild<DeviceInfoForm *>();
    QVERIFY(infoForm);
    QVERIFY(infoForm->isVisible());
    QCOMPARE(in.tiles().at(1)->m_hoverPixmap.toImage().pixelColor(5, 5), QColor("#ffbe00"));
    // Identified and released for the tuning application.
    QTRY_VERIFY(!in.dataComm());
    QVERIFY(!g_usbReadHandle.isOpen());

    // Covers were fetched once each, after the catalogue.
    QStringList paths;
    for (const QJsonObject &request : service.requests())
        paths << request.value("path").toString();
    QVERIFY(paths.value(0).startsWith(QStringLiteral("/api/v4/machine/collectionInfo")));
    QCOMPARE(paths.filter(QStringLiteral("/files/covers/")).size(), 3);
    QVERIFY(!SimDevice::select(device.log(), QStringLiteral("dir"), QStringLiteral("in")).isEmpty());

    QTest::qWait(600); // the scroll animation
    QVERIFY(window.grab().save(QStringLiteral(KELVO_BINARY_DIR "/tests/flow/whole-start.png")));
}

QTEST_MAIN(TestWholeStart)
#include "tst_wholestart.moc"
