// Model tiles of a running main window, fed by the local web service.
#include "AppSettings.h"
#include "CoverPicture.h"
#include "CheckUpgrade.h"
#include "LocalService.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "ModelCatalogue.h"
#include "ServiceTimings.h"
#include "SharedHelpers.h"
#include "UiScale.h"
#include "myPushButton.h"
#include "NamedChild.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <qpa/qwindowsysteminterface.h>

#include <memory>

namespace {

// A null or missing cover list leaves "pcCoverUrl" out of the entry altogether, so such a tile
// takes the built-in picture. "mcuVersion" is the name in upper case: "late" gives "LATE", "K-1"
// stays as it is.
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

// The tests hash this text and compare the result with the stored "md5sum", so it has to match the
// window's own serialisation byte for byte. An indented form of the same list would give another
// md5.
QString compact(const QJsonArray &list)
{
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}


// QSettings can be neither copied nor moved. Returning it works only because the object is built
// directly in the caller, so keep this a single return expression without a named local. Objects
// for the same organization and application share their values within the process, so a fresh one
// sees what the window has stored.
QSettings cacheSettings()
{
    return QSettings(g_settingsOrganization, QStringLiteral("jsondata"));
}

// Call it before openWindow(), as the cache is read while the window starts. The two values are
// stored as given and need not belong together; cacheWrittenOnlyWhenChanged() uses that.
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
    void windowUsableWhileCoverPending();
    void stalledCoverTransfers_data();
    void stalledCoverTransfers();
    void stalledCatalogueFallsBackToCache();
    void coversAreChecked_data();
    void coversAreChecked();

private:
    void openWindow();
    void waitTiles();
    // Starts the service with this model list, then the window, and waits for its tiles.
    void serveAndOpen(const QJsonArray &list);
    void verifyConsistent();

    MainWindowTestAccess in() const { return MainWindowTestAccess(m_window.get()); }
    template<class T> T *child(const char *name) const { return namedChild<T>(m_window.get(), name); }
    QString imagePath(const QString &name) const { return in().imageDir() + name; }
    bool fetchedBefore(const QString &file, int fromRequest) const;

    // Declared before the window, so that on destruction the window goes first and its service
    // outlives it, the same order as in cleanup().
    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<MainWindow> m_window;
};

// The scale of 1 makes pixel values comparable with design values, such as the tile size of 192 x
// 160 and the text position of 110.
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
    // Without this, the list cached by an earlier test would fill the tiles in the "without cache"
    // row.
    cacheSettings().clear();
    g_devMode = false;
    // A new service starts with an empty request log, so counting from request 0 covers this test
    // alone. It is not started here: some tests need its addresses first, and unreachableService()
    // leaves it stopped.
    m_service.reset(new LocalService);
}

void TestTiles::cleanup()
{
    // The tests for stalled transfers shorten the limit to 1500 ms; later tests must get the
    // default again.
    g_serviceTimings = ServiceTimings();
    // The window goes first, while the service it may still be talking to and the model list its
    // tiles point into exist.
    m_window.reset();
    m_service.reset();
    g_machineList.clear();
    g_devMode = false;
}

// The environment, cache and timings must be set before this call. The tiles are not there when it
// returns; they come while the event loop runs, so follow it with waitTiles() or a polling loop.
void TestTiles::openWindow()
{
    m_window.reset(new MainWindow);
    m_window->show();
}

// A failed QVERIFY leaves only this helper, not the test that called it. If the service does not
// start, m_window stays null, so callers must check currentTestFailed() before they touch the
// window.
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
    QTRY_VERIFY_WITH_TIMEOUT(!in().startupBusy(), 8000);
}

void TestTiles::verifyConsistent()
{
    QCOMPARE(in().tiles().size(), g_machineList.size());
    for (int i = 0; i < in().tiles().size(); ++i) {
        QCOMPARE(in().tiles().at(i)->m_data.toInt(), i);
        QCOMPARE(in().tiles().at(i)->m_text, g_machineList.at(i).macName);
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
    QCOMPARE(in().tiles().size(), 2);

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
        QCOMPARE(in().tiles().size(), 3);
        QVERIFY(child<QLabel>("label_nodata")->isHidden());
        QCOMPARE(cacheSettings().value("md5sum").toString(), md5Hex(text));
        QCOMPARE(cacheSettings().value("datalist").toString(), compressToHex(text));
    } else {
        QCOMPARE(in().tiles().size(), 0);
        QCOMPARE(in().status(), int(MainStatus::NoApps));
        QVERIFY(child<QLabel>("label_nodata")->isVisible());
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
    QCOMPARE(in().status(), int(MainStatus::NoApps));
    QVERIFY(child<QLabel>("label_nodata")->isVisible());
    QVERIFY(in().tiles().isEmpty());
    // A reply with data overrides the cache, which keeps its content.
    QCOMPARE(cacheSettings().value("md5sum").toString(), md5Hex(text));
}

void TestTiles::failingRefreshKeepsEarlierList()
{
    const QJsonArray list{model("K-1"), model("K-2")};
    serveAndOpen(list);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(in().tiles().size(), 2);
    const QString md5 = cacheSettings().value("md5sum").toString();

    m_service->stop();
    m_window->Slot_RefreshModelList();
    QVERIFY(in().tiles().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(in().tiles().size(), 2, 5000);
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
    QTest::mouseClick(in().tiles().at(1), Qt::LeftButton);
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
    QCOMPARE(in().tiles().size(), 4);

    const auto pixel = [](const QPixmap &pixmap) { return pixmap.toImage().pixelColor(10, 10); };
    myPushButton *none = in().tiles().at(0);
    myPushButton *one = in().tiles().at(1);
    myPushButton *two = in().tiles().at(2);
    myPushButton *broken = in().tiles().at(3);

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
    QVERIFY(!QFile::exists(in().imageDir() + QStringLiteral("404")));
    QCOMPARE(none->size(), QSize(192, 160));

    // A picture present in the image folder is not fetched again.
    const int fetched = m_service->requests().size();
    m_window->Slot_RefreshModelList();
    QTRY_COMPARE_WITH_TIMEOUT(in().tiles().size(), 4, 5000);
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
    QCOMPARE(in().tiles().size(), 2);

    myPushButton *tile = in().tiles().at(0);
    QCOMPARE(tile->m_betaMark, devMode);
    QCOMPARE(tile->m_normalColor, QColor(devMode ? "#f00" : "#fff"));
    QCOMPARE(tile->m_hoverColor, QColor(devMode ? "#f00" : "#ffbe00"));
    QCOMPARE(tile->m_checkedColor, QColor(devMode ? "#f00" : "#fff"));
    // Only a JSON true marks a beta entry.
    QVERIFY(!in().tiles().at(1)->m_betaMark);
    QCOMPARE(in().tiles().at(1)->m_normalColor, QColor("#fff"));
}

void TestTiles::selectionWrapsAround_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<int>("expected");
    // Three models have the indexes 0 to 2. Forward from 1 gives 2, and forward from 2 would give
    // 3, so it wraps to 0. Back from 0 and from -1 both end on 2, so an index below the list must
    // not be decremented further.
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
        QCOMPARE(in().tiles().at(k)->GetChecked(), k == expected);
    QCOMPARE(in().status(), int(MainStatus::ModelSelected));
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
    QScrollBar *bar = child<QScrollArea>("scrollArea")->horizontalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);

    m_window->ScrollToTile(11);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    QVERIFY(in().tiles().at(11)->GetChecked());
    m_window->ScrollToTile(0);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 0, 10000);
    m_window->ScrollToTile(12); // outside the list: nothing
    QTest::qWait(100);
    QCOMPARE(bar->value(), 0);
}

void TestTiles::clickSelectsModel()
{
    serveAndOpen(QJsonArray{model("K-1"), model("K-2")});
    if (QTest::currentTestFailed())
        return;
    in().tiles().at(0)->SetChecked(true);
    QTest::mouseClick(in().tiles().at(1), Qt::LeftButton);
    QCOMPARE(int(g_selectedModelIndex), 1);
    QVERIFY(g_machineList.at(1).isDemo);
    QVERIFY(!in().tiles().at(0)->GetChecked());
    QVERIFY(in().tiles().at(1)->GetChecked());
    QCOMPARE(in().status(), int(MainStatus::ModelSelected));
    QVERIFY(!in().deviceTimer()->isActive());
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
    QTRY_COMPARE_WITH_TIMEOUT(in().tiles().size(), 3, 8000);
    QTest::qWait(2000); // the abandoned build has long finished its download
    QCOMPARE(in().tiles().size(), 3);
    QCOMPARE(g_machineList.at(0).macName, QStringLiteral("B-1"));
    verifyConsistent();
}

// Looks at the requests after the first fromRequest ones and returns at once, so callers poll it.
// The match is a substring of the path: "k1.png" finds "/files/img/k1.png". A start beyond the log
// gives false.
bool TestTiles::fetchedBefore(const QString &file, int fromRequest) const
{
    const QList<QJsonObject> requests = m_service->requests().mid(fromRequest);
    for (const QJsonObject &request : requests) {
        if (request.value("path").toString().contains(file))
            return true;
    }
    return false;
}

// A cover that takes 12 s to answer: tiles, device detection and the close button do not wait
// for it; the tile takes the picture once it has come.
void TestTiles::windowUsableWhileCoverPending()
{
    g_serviceTimings.transferTimeoutMs = 30000; // the cover is slow, not stalled past the limit
    m_service->addFile("img/late.png", coverPng(Qt::red));
    QVERIFY(m_service->start());
    const QJsonArray list{model("late", QJsonArray{m_service->url("files/img/late.png?delayMs=12000")}), model("K-2")};
    m_service->setCatalogue(catalogueData(list));
    m_service->exportEnvironment();

    QElapsedTimer clock;
    clock.start();
    openWindow();
    // Real time, not QTRY's count of steps: a blocked loop would return late with the tiles built.
    while (in().tiles().size() < 2 && clock.elapsed() < 12000)
        QTest::qWait(20);
    const qint64 tilesAfter = clock.elapsed();
    QCOMPARE(in().tiles().size(), 2);
    QVERIFY2(tilesAfter < 8000, qPrintable(QString("tiles after %1 ms").arg(tilesAfter)));
    while (in().startupBusy() && clock.elapsed() < 12000)
        QTest::qWait(20);
    QVERIFY2(clock.elapsed() < 9000, "device detection waited for the cover");
    const QImage fallback = in().tiles().at(1)->m_normalPixmap.toImage();
    QCOMPARE(in().tiles().at(0)->m_normalPixmap.toImage(), fallback);

    // A click on the close button as the window system delivers it: not held back. The
    // button's own slot would end the test's event loops.
    myPushButton *close = child<myPushButton>("QBtn_Close");
    QObject::disconnect(close, nullptr, m_window.get(), nullptr);
    QSignalSpy clicked(close, &QPushButton::clicked);
    QTRY_VERIFY(m_window->windowHandle() && m_window->windowHandle()->isExposed());
    QWindow *handle = m_window->windowHandle();
    const QPointF at = close->mapTo(m_window.get(), close->rect().center());
    const QPointF global = m_window->mapToGlobal(at.toPoint());
    QElapsedTimer clickClock;
    clickClock.start();
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
        handle, at, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
        handle, at, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
    while (clicked.isEmpty() && clickClock.elapsed() < 10000)
        QTest::qWait(20);
    QCOMPARE(clicked.count(), 1);
    QVERIFY2(clickClock.elapsed() < 4000, qPrintable(QString("click handled after %1 ms").arg(clickClock.elapsed())));
    QVERIFY(clock.elapsed() < 11000); // the cover has not answered yet

    QTRY_COMPARE_WITH_TIMEOUT(in().tiles().at(0)->m_normalPixmap.toImage().pixelColor(10, 10),
                              QColor(Qt::red), 16000);
    // The local name is the URL's last segment as it stands.
    QVERIFY(QFile::exists(imagePath("late.png?delayMs=12000")));
}

void TestTiles::stalledCoverTransfers_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("kept");
    QTest::newRow("silent before its headers") << "delayMs=20000" << false;
    QTest::newRow("silent in the middle of the body") << "stallAfter=20000&stallMs=20000" << false;
    // Longer than the limit in all, but never silent for as long.
    QTest::newRow("slow but steady") << "rateKBps=30" << true;
}

void TestTiles::stalledCoverTransfers()
{
    QFETCH(QString, query);
    QFETCH(bool, kept);
    g_serviceTimings.transferTimeoutMs = 1500;
    const QByteArray picture = noisyCoverPng(7);
    QVERIFY(picture.size() > 60000);
    m_service->addFile("img/noise.png", picture);
    QVERIFY(m_service->start());
    m_service->setCatalogue(catalogueData(QJsonArray{model("K-1", QJsonArray{m_service->url("files/img/noise.png?" + query)})}));
    m_service->exportEnvironment();
    QElapsedTimer clock;
    clock.start();
    openWindow();
    waitTiles();
    QCOMPARE(in().tiles().size(), 1);
    const QImage fallback = in().tiles().at(0)->m_normalPixmap.toImage();
    const QString local = imagePath("noise.png?" + query);
    if (kept) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local), 10000);
        QFile file(local);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), picture);
        QVERIFY(in().tiles().at(0)->m_normalPixmap.toImage() != fallback);
    } else {
        // Past the limit, with room: the transfer has been given up.
        QTest::qWait(3500);
        QVERIFY(clock.elapsed() < 19000);
        // Nothing half-written stays in the image folder, under any name.
        QCOMPARE(QDir(in().imageDir()).entryList(QDir::Files), QStringList());
        QCOMPARE(in().tiles().at(0)->m_normalPixmap.toImage(), fallback);
    }
}

// A catalogue request that never answers ends after the transfer limit: tiles from the cache.
void TestTiles::stalledCatalogueFallsBackToCache()
{
    g_serviceTimings.transferTimeoutMs = 1500;
    const QJsonArray list{model("K-1"), model("K-2")};
    seedCache(md5Hex(compact(list)), compressToHex(compact(list)));
    m_service->setRoute("/api/v4/machine/collectionInfo", QJsonObject{{"delayMs", 20000}, {"data", QJsonObject()}});
    QVERIFY(m_service->start());
    m_service->exportEnvironment();
    QElapsedTimer clock;
    clock.start();
    openWindow();
    while (in().startupBusy() && clock.elapsed() < 25000)
        QTest::qWait(20);
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString("released after %1 ms").arg(clock.elapsed())));
    QCOMPARE(in().tiles().size(), 2);
    QVERIFY(!in().checkUpgrade()->m_dataReceived);
    verifyConsistent();
}

void TestTiles::coversAreChecked_data()
{
    QTest::addColumn<QByteArray>("stored");  // already in the image folder; empty: nothing
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<bool>("picture");       // the served bytes decode
    const QByteArray page("<!DOCTYPE html><html><body>Sign in to continue</body></html>");
    QTest::newRow("page answered with 200") << QByteArray() << page << false;
    QTest::newRow("stored cover that does not decode") << page << coverPng(Qt::red) << true;
    // The cut keeps the PNG signature at the start, so looking at the first bytes would accept the
    // file; the picture has to be decoded in full.
    QTest::newRow("stored cover cut short") << coverPng(Qt::red).left(300) << coverPng(Qt::red) << true;
}

void TestTiles::coversAreChecked()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, served);
    QFETCH(bool, picture);
    m_service->addFile("img/k1.png", served);
    QVERIFY(m_service->start());
    m_service->setCatalogue(catalogueData(QJsonArray{model("K-1", QJsonArray{m_service->url("files/img/k1.png")}), model("K-2")}));
    m_service->exportEnvironment();
    const QString imageDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
        + QStringLiteral("/KELVO_DSP_APP/image/");
    if (!stored.isEmpty()) {
        QVERIFY(QDir().mkpath(imageDir));
        QFile file(imageDir + "k1.png");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(stored);
    }
    openWindow();
    waitTiles();
    QCOMPARE(in().tiles().size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(fetchedBefore("k1.png", 0), 5000);

    myPushButton *tile = in().tiles().at(0);
    const QImage fallback = in().tiles().at(1)->m_normalPixmap.toImage();
    if (picture) {
        QTRY_COMPARE(tile->m_normalPixmap.toImage().pixelColor(10, 10), QColor(Qt::red));
        QFile file(imagePath("k1.png"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), served);
    } else {
        // The built-in picture and the name; nothing kept, so the next start asks again.
        QTest::qWait(1000);
        QCOMPARE(tile->m_normalPixmap.toImage(), fallback);
        QCOMPARE(tile->m_text, QStringLiteral("K-1"));
        QVERIFY(!QFile::exists(imagePath("k1.png")));
        const int before = m_service->requests().size();
        m_window->Slot_RefreshModelList();
        QTRY_COMPARE_WITH_TIMEOUT(in().tiles().size(), 2, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(fetchedBefore("k1.png", before), 5000);
    }
}

// The widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestTiles)
#include "tst_tiles.moc"
