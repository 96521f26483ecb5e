// Model tiles of a running main window, fed by the local web service.
#include "AppSettings.h"
#include "CoverPicture.h"
#include "CheckUpgrade.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "UiScale.h"
#include "myPushButton.h"
#include "ui_MainWindow.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QJsonObject model(const QString &name, const QJsonArray &covers = QJsonArray())
{
    QJsonObject entry{{"macName", name}, {"mcuVersion", name.toUpper()}};
    if (!covers.isEmpty())
        entry.insert(QStringLiteral("pcCoverUrl"), covers);
    return entry;
}

QJsonDocument catalogueData(const QJsonArray &list)
{
    return QJsonDocument(QJsonObject{{"macList", list}});
}

QString compact(const QJsonArray &list)
{
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}


QSettings cacheSettings()
{
    return QSettings(g_settingsOrganization, QStringLiteral("jsondata"));
}

void seedCache(const QString &md5, const QString &datalist)
{
    QSettings cache = cacheSettings();
    cache.setValue("md5sum", md5);
    cache.setValue("datalist", datalist);
}

} // namespace

class TestTiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cacheWrittenOnlyWhenChanged_data();
    void cacheWrittenOnlyWhenChanged();
    void unreachableService_data();
    void unreachableService();
    void emptyListWithCache();
    void failingRefreshKeepsEarlierList();
    void nonObjectElementSkipped();
    void coverPictures();
    void betaLookOnlyInDeveloperMode_data();
    void betaLookOnlyInDeveloperMode();
    void selectionWrapsAround_data();
    void selectionWrapsAround();
    void scrollTargetsAtBothEnds();
    void clickSelectsModel();
    void refreshDuringCoverDownload();

private:
    void openWindow();
    void waitTiles();
    // Starts the service with this model list, then the window, and waits for its tiles.
    void serveAndOpen(const QJsonArray &list);
    void verifyConsistent();

    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<MainWindow> m_window;
};

void TestTiles::initTestCase()
{
    g_uiScale = 1.0f;
    qputenv("KELVO_HID_SIM_DIR", "/nonexistent-kelvo-sim"); // no devices
}

void TestTiles::init()
{
    // Cover pictures of an earlier test would be used without a download. The data folder
    // stays, so the window does not make the image folder itself: the tiles must.
    QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
         + QStringLiteral("/KELVO_DSP_APP/image")).removeRecursively();
    cacheSettings().clear();
    g_devMode = false;
    m_service.reset(new LocalService);
}

void TestTiles::cleanup()
{
    m_window.reset();
    m_service.reset();
    g_machineList.clear();
    g_devMode = false;
}

void TestTiles::openWindow()
{
    m_window.reset(new MainWindow);
    m_window->show();
}

void TestTiles::serveAndOpen(const QJsonArray &list)
{
    m_service->setCatalogue(catalogueData(list));
    QVERIFY(m_service->start());
    m_service->exportEnvironment();
    openWindow();
    waitTiles();
}

// The catalogue has been handled: tiles built, or the empty state shown.
void TestTiles::waitTiles()
{
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->m_startupBusy, 8000);
}

void TestTiles::verifyConsistent()
{
    QCOMPARE(m_window->m_tiles.size(), g_machineList.size());
    for (int i = 0; i < m_window->m_tiles.size(); ++i) {
        QCOMPARE(m_window->m_tiles.at(i)->m_data.toInt(), i);
        QCOMPARE(m_window->m_tiles.at(i)->m_text, g_machineList.at(i).macName);
    }
}

void TestTiles::cacheWrittenOnlyWhenChanged_data()
{
    QTest::addColumn<bool>("sameCatalogue");
    QTest::newRow("identical catalogue") << true;
    QTest::newRow("changed catalogue") << false;
}

void TestTiles::cacheWrittenOnlyWhenChanged()
{
    QFETCH(bool, sameCatalogue);
    const QJsonArray list{model("K-1"), model("K-2")};
    const QString text = compact(list);
    // The stored list differs from its md5 on purpose: it shows whether "datalist" was rewritten.
    const QString marker = compressToHex(QStringLiteral("[]"));
    seedCache(sameCatalogue ? md5Hex(text) : md5Hex(QStringLiteral("old")), marker);
    serveAndOpen(list);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_window->m_tiles.size(), 2);

    QSettings cache = cacheSettings();
    QCOMPARE(cache.value("md5sum").toString(), md5Hex(text));
    QCOMPARE(cache.value("datalist").toString(), sameCatalogue ? marker : compressToHex(text));
}

void TestTiles::unreachableService_data()
{
    QTest::addColumn<bool>("withCache");
    QTest::newRow("with cache") << true;
    QTest::newRow("without cache") << false;
}

void TestTiles::unreachableService()
{
    QFETCH(bool, withCache);
    const QJsonArray list{model("K-1"), model("K-2"), model("K-3")};
    const QString text = compact(list);
    if (withCache)
        seedCache(md5Hex(text), compressToHex(text));
    qputenv("KELVO_SERVICE_URL", "https://127.0.0.1:9/");
    openWindow();
    waitTiles();
    if (withCache) {
        QCOMPARE(m_window->m_tiles.size(), 3);
        QVERIFY(m_window->ui->label_nodata->isHidden());
        QCOMPARE(cacheSettings().value("md5sum").toString(), md5Hex(text));
        QCOMPARE(cacheSettings().value("datalist").toString(), compressToHex(text));
    } else {
        QCOMPARE(m_window->m_tiles.size(), 0);
        QCOMPARE(m_window->m_status, int(MainStatus::NoApps));
        QVERIFY(m_window->ui->label_nodata->isVisible());
        QVERIFY(!cacheSettings().contains("md5sum"));
    }
    verifyConsistent();
}

void TestTiles::emptyListWithCache()
{
    const QString text = compact(QJsonArray{model("K-1")});
    seedCache(md5Hex(text), compressToHex(text));
    serveAndOpen(QJsonArray());
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_window->m_status, int(MainStatus::NoApps));
    QVERIFY(m_window->ui->label_nodata->isVisible());
    QVERIFY(m_window->m_tiles.isEmpty());
    // A reply with data overrides the cache, which keeps its content.
    QCOMPARE(cacheSettings().value("md5sum").toString(), md5Hex(text));
}

void TestTiles::failingRefreshKeepsEarlierList()
{
    const QJsonArray list{model("K-1"), model("K-2")};
    serveAndOpen(list);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_window->m_tiles.size(), 2);
    const QString md5 = cacheSettings().value("md5sum").toString();

    m_service->stop();
    m_window->Slot_RefreshModelList();
    QVERIFY(m_window->m_tiles.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_window->m_tiles.size(), 2, 5000);
    QCOMPARE(g_machineList.at(1).macName, QStringLiteral("K-2"));
    QCOMPARE(cacheSettings().value("md5sum").toString(), md5);
    verifyConsistent();
}

void TestTiles::nonObjectElementSkipped()
{
    const QJsonArray list{model("K-1"), QJsonValue(42), QJsonValue("K-x"), model("K-3")};
    serveAndOpen(list);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(g_machineList.size(), 2);
    QCOMPARE(g_machineList.at(1).macName, QStringLiteral("K-3"));
    verifyConsistent();

    // The tile after the skipped elements selects its own model.
    QTest::mouseClick(m_window->m_tiles.at(1), Qt::LeftButton);
    QCOMPARE(int(g_selectedModelIndex), 1);
    QVERIFY(g_machineList.at(1).isDemo);
}

void TestTiles::coverPictures()
{
    m_service->addFile("img/k1.png", coverPng(Qt::red));
    m_service->addFile("img/k2a.png", coverPng(Qt::green));
    m_service->addFile("img/k2b.png", coverPng(Qt::blue));
    QVERIFY(m_service->start());
    const QJsonArray list{
        model("none"),
        model("one", QJsonArray{m_service->url("files/img/k1.png")}),
        model("two", QJsonArray{m_service->url("files/img/k2a.png"), m_service->url("files/img/k2b.png")}),
        model("broken", QJsonArray{m_service->url("status/404")}),
    };
    m_service->setCatalogue(catalogueData(list));
    m_service->exportEnvironment();
    openWindow();
    waitTiles();
    QCOMPARE(m_window->m_tiles.size(), 4);

    const auto pixel = [](const QPixmap &pixmap) { return pixmap.toImage().pixelColor(10, 10); };
    myPushButton *none = m_window->m_tiles.at(0);
    myPushButton *one = m_window->m_tiles.at(1);
    myPushButton *two = m_window->m_tiles.at(2);
    myPushButton *broken = m_window->m_tiles.at(3);

    QCOMPARE(none->m_textTop, 0);
    QVERIFY(!none->m_normalPixmap.isNull());
    QCOMPARE(one->m_textTop, 110);
    QCOMPARE(pixel(one->m_normalPixmap), QColor(Qt::red));
    QCOMPARE(pixel(one->m_hoverPixmap), QColor(Qt::red));
    QCOMPARE(pixel(two->m_normalPixmap), QColor(Qt::green));
    QCOMPARE(pixel(two->m_hoverPixmap), QColor(Qt::blue));
    QCOMPARE(pixel(two->m_checkedPixmap), QColor(Qt::blue));
    // A failed download falls back to the built-in picture; the text still sits at 110.
    QCOMPARE(broken->m_textTop, 110);
    QCOMPARE(broken->m_normalPixmap.toImage(), none->m_normalPixmap.toImage());
    QVERIFY(!QFile::exists(m_window->m_imageDir + QStringLiteral("404")));
    QCOMPARE(none->size(), QSize(192, 160));

    // A picture present in the image folder is not fetched again.
    const int fetched = m_service->requests().size();
    m_window->Slot_RefreshModelList();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->m_tiles.size(), 4, 5000);
    int pictureRequests = 0;
    const QList<QJsonObject> requests = m_service->requests().mid(fetched);
    for (const QJsonObject &request : requests)
        pictureRequests += request.value("path").toString().contains(QStringLiteral(".png"));
    QCOMPARE(pictureRequests, 0);
}

void TestTiles::betaLookOnlyInDeveloperMode_data()
{
    QTest::addColumn<bool>("devMode");
    QTest::newRow("developer mode") << true;
    QTest::newRow("normal mode") << false;
}

void TestTiles::betaLookOnlyInDeveloperMode()
{
    QFETCH(bool, devMode);
    g_devMode = devMode;
    QJsonObject beta = model("beta");
    beta.insert("isDebug", true);
    QJsonObject numeric = model("numeric");
    numeric.insert("isDebug", 1);
    serveAndOpen(QJsonArray{beta, numeric});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_window->m_tiles.size(), 2);

    myPushButton *tile = m_window->m_tiles.at(0);
    QCOMPARE(tile->m_betaMark, devMode);
    QCOMPARE(tile->m_normalColor, QColor(devMode ? "#f00" : "#fff"));
    QCOMPARE(tile->m_hoverColor, QColor(devMode ? "#f00" : "#ffbe00"));
    QCOMPARE(tile->m_checkedColor, QColor(devMode ? "#f00" : "#fff"));
    // Only a JSON true marks a beta entry.
    QVERIFY(!m_window->m_tiles.at(1)->m_betaMark);
    QCOMPARE(m_window->m_tiles.at(1)->m_normalColor, QColor("#fff"));
}

void TestTiles::selectionWrapsAround_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<int>("expected");
    QTest::newRow("forward in the middle") << 1 << true << 2;
    QTest::newRow("forward on the last wraps") << 2 << true << 0;
    QTest::newRow("back on the first wraps") << 0 << false << 2;
    QTest::newRow("back below zero") << -1 << false << 2;
    QTest::newRow("back in the middle") << 2 << false << 1;
}

void TestTiles::selectionWrapsAround()
{
    QFETCH(int, start);
    QFETCH(bool, forward);
    QFETCH(int, expected);
    serveAndOpen(QJsonArray{model("K-1"), model("K-2"), model("K-3")});
    if (QTest::currentTestFailed())
        return;
    g_selectedModelIndex = start;
    QVERIFY(m_window->MoveTileSelection(forward));
    QCOMPARE(int(g_selectedModelIndex), expected);
    for (int k = 0; k < 3; ++k)
        QCOMPARE(m_window->m_tiles.at(k)->GetChecked(), k == expected);
    QCOMPARE(m_window->m_status, int(MainStatus::ModelSelected));
    QVERIFY(!g_machineList.at(expected).isDemo);

    m_window->SetTilesDisabled(true);
    QVERIFY(!m_window->MoveTileSelection(forward));
    QCOMPARE(int(g_selectedModelIndex), expected);
}

void TestTiles::scrollTargetsAtBothEnds()
{
    QJsonArray list;
    for (int i = 0; i < 12; ++i)
        list.append(model(QStringLiteral("K-%1").arg(i)));
    serveAndOpen(list);
    if (QTest::currentTestFailed())
        return;
    QScrollBar *bar = m_window->ui->scrollArea->horizontalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);

    m_window->ScrollToTile(11);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 2000);
    QVERIFY(m_window->m_tiles.at(11)->GetChecked());
    m_window->ScrollToTile(0);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 0, 2000);
    m_window->ScrollToTile(12); // outside the list: nothing
    QTest::qWait(100);
    QCOMPARE(bar->value(), 0);
}

void TestTiles::clickSelectsModel()
{
    serveAndOpen(QJsonArray{model("K-1"), model("K-2")});
    if (QTest::currentTestFailed())
        return;
    m_window->m_tiles.at(0)->SetChecked(true);
    QTest::mouseClick(m_window->m_tiles.at(1), Qt::LeftButton);
    QCOMPARE(int(g_selectedModelIndex), 1);
    QVERIFY(g_machineList.at(1).isDemo);
    QVERIFY(!m_window->m_tiles.at(0)->GetChecked());
    QVERIFY(m_window->m_tiles.at(1)->GetChecked());
    QCOMPARE(m_window->m_status, int(MainStatus::ModelSelected));
    QVERIFY(!m_window->m_deviceTimer->isActive());
}

void TestTiles::refreshDuringCoverDownload()
{
    m_service->addFile("img/slow.png", coverPng(Qt::red));
    QVERIFY(m_service->start());
    const QJsonArray first{model("A-1", QJsonArray{m_service->url("files/img/slow.png?delayMs=1500")}),
                           model("A-2")};
    m_service->setCatalogue(catalogueData(first));
    m_service->exportEnvironment();
    openWindow();

    // While the first build waits for its cover, the catalogue changes and a refresh arrives.
    const QJsonArray second{model("B-1"), model("B-2"), model("B-3")};
    QTimer::singleShot(600, m_window.get(), [&] {
        m_service->setCatalogue(catalogueData(second));
        m_window->Slot_RefreshModelList();
    });
    QTRY_COMPARE_WITH_TIMEOUT(m_window->m_tiles.size(), 3, 8000);
    QTest::qWait(2000); // the abandoned build has long finished its download
    QCOMPARE(m_window->m_tiles.size(), 3);
    QCOMPARE(g_machineList.at(0).macName, QStringLiteral("B-1"));
    verifyConsistent();
}

QTEST_MAIN(TestTiles)
#include "tst_tiles.moc"
