// Model tiles and selection: the catalogue (from the service or its cached copy), the cover
// pictures, the selection and its scrolling.
#include "MainWindow.h"
#include "ui_MainWindow.h"

#include "AppGlobals.h"
#include "AppSettings.h"
#include "CheckUpgrade.h"
#include "CoverFetcher.h"
#include "DataCommunication.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"
#include "UiScale.h"
#include "myPushButton.h"

#include <QDebug>
#include <QDir>
#include <QEasingCurve>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>
#include <QSettings>
#include <QWheelEvent>

namespace {

// A tile as collected before anything visible changes.
struct TileSource
{
    // Kept whole, because MachineInfo::fromEntry() builds the list item from it later.
    QJsonObject entry;
    // Either a file in the image folder or a built-in picture standing in for it.
    QString normal;
    QString hover;
    // Says that the entry names covers, not that they have arrived; it decides where the caption
    // goes.
    bool hasCover = false;
};

QString coverFileName(const QString &url)
{
    // "a/b.png" gives "b.png". Without a slash lastIndexOf() returns -1 and the whole text is
    // kept; a trailing slash leaves an empty name. Slot_CoverReady() relies on the same rule to
    // recognise an arrived file.
    return url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
}

// The local copy of a cover when it holds a picture; otherwise the fallback, and the cover is
// fetched when a fetcher is given.
QString localCover(const QString &imageDir, const QString &url, const QString &fallback, CoverFetcher *fetcher)
{
    // A bare name keeps a crafted URL from writing outside the image folder.
    const QString name = coverFileName(url);
    // None of these names a file, so nothing is fetched and the fallback stays.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return fallback;
    const QString path = imageDir + name;
    // A stored file that does not decode (a cut-off or refused download of an older build)
    // is fetched again.
    if (QFile::exists(path) && CoverFetcher::isPicture(path))
        return path;
    if (fetcher) {
        // The image folder is made with the data folder; it may have been removed since.
        QDir().mkpath(imageDir);
        // The picture comes later through coverReady; until then the fallback is shown.
        fetcher->fetch(url, path);
    }
    return fallback;
}

} // namespace

// Chooses between the received and the cached catalogue, refreshes the cache and builds one tile
// per entry. m_tiles must be empty on entry, as Slot_RefreshModelList() leaves it: tiles are only
// appended here, while g_machineList starts anew, and both must share their indexes.
void MainWindow::BuildModelTiles()
{
    // A widget does not accept a new layout while it still has one, so the old one has to go
    // before setLayout() at the end.
    if (m_tileContainer) {
        delete m_tileContainer;
        m_tileContainer = nullptr;
    }

    QJsonArray list = m_checkUpgrade ? m_checkUpgrade->getMacList() : QJsonArray();
    // Taken from the received list, before a cached one may replace it.
    const QString text = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));

    AppSettings cache(QStringLiteral("jsondata"));
    const QString storedMd5 = cache.value(QStringLiteral("md5sum")).toString();
    const QString cached = decompressFromHex(cache.value(QStringLiteral("datalist")).toString());

    QString newMd5;
    const bool dataReceived = m_checkUpgrade && m_checkUpgrade->m_dataReceived;
    // An empty list falls back to the cache only if no data arrived. If the service did answer
    // with an empty list, that counts, and the method ends in NoApps below.
    if (list.isEmpty() && !dataReceived) {
        list = QJsonDocument::fromJson(cached.toUtf8()).array();
        // Reusing the stored sum makes the comparison below find no change, so the cached list is
        // not overwritten with the empty text.
        newMd5 = storedMd5;
    } else {
        newMd5 = md5Hex(text);
    }
    qDebug() << "[reg===]" << storedMd5 << newMd5;

    if (list.isEmpty()) {
        ui->label_nodata->show();
        // Returns before the cache is touched, so an empty answer does not erase the last good
        // catalogue.
        m_deviceTimer->stop();
        SetMainStatus(MainStatus::NoApps);
        return;
    }
    ui->label_nodata->hide();
    if (!newMd5.isEmpty() && newMd5 != storedMd5) {
        cache.setValue(QStringLiteral("md5sum"), newMd5);
        cache.setValue(QStringLiteral("datalist"), compressToHex(text));
    }

    QList<TileSource> sources;
    for (const QJsonValue &value : qAsConst(list)) {
        // Skipped elements get no index: an object, a number and an object become tiles 0 and 1.
        if (!value.isObject())
            continue;
        TileSource source;
        source.entry = value.toObject();
        source.hasCover = GetCoverImages(source.entry, source.normal, source.hover);
        sources.append(source);
    }

    // Nothing here yields to the event loop (covers arrive later): list and tiles change together.
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(50);
    m_tileContainer = layout;

    g_machineList.clear();
    for (const TileSource &source : qAsConst(sources)) {
        g_machineList.append(MachineInfo::fromEntry(source.entry));
        // The same number serves as index in g_machineList and as the tile's m_data, which the
        // click slot and Slot_CoverReady() use to find the entry.
        const int i = g_machineList.size() - 1;

        auto *tile = new myPushButton(ui->scrollAreaWidgetContents);
        tile->m_data = i;
        tile->SetPixmapSize(scaledLength(192), scaledLength(160));
        tile->SetPixmaps(source.normal, source.hover, source.hover);
        // Needs a JSON true; the string "true" or the number 1 does not mark a tile.
        if (g_devMode && source.entry.value(QStringLiteral("isDebug")) == QJsonValue(true)) {
            tile->SetTextColor(QColor(QStringLiteral("#f00")), QColor(QStringLiteral("#f00")),
                               QColor(QStringLiteral("#f00")), QColor());
            tile->SetBetaMark(scaledLength(5));
        } else {
            tile->SetTextColor(QColor(QStringLiteral("#fff")), QColor(QStringLiteral("#ffbe00")),
                               QColor(QStringLiteral("#fff")), QColor());
        }
        tile->SetBtnText(source.entry.value(QStringLiteral("macName")).toString(), QString());
        tile->SetFontSize(16);
        if (source.hasCover)
            tile->SetTextTop(scaledLength(110));
        else
            qDebug() << "[name]" << source.entry.value(QStringLiteral("macName")).toString();

        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        tile->show();
        m_tiles.append(tile);
        connect(tile, &myPushButton::clicked, this, &MainWindow::Slot_DemoList_Clicked);
        layout->addWidget(tile);
    }
    // The scroll area's widget takes ownership; m_tileContainer keeps the pointer only so that the
    // next build can delete it.
    ui->scrollAreaWidgetContents->setLayout(layout);
}

// Returns true as soon as the entry lists covers, even if built-in pictures still stand in for
// them.
bool MainWindow::GetCoverImages(QJsonObject entry, QString &normal, QString &hover)
{
    const QJsonArray covers = entry.value(QStringLiteral("pcCoverUrl")).toArray();
    if (entry.isEmpty() || covers.isEmpty()) {
        normal = g_imagePrefix + QStringLiteral("BTN_Normal");
        hover = g_imagePrefix + QStringLiteral("BTN_Focus");
        return false;
    }

    // Covers not yet in the image folder show the built-in pictures until they arrive
    // (Slot_CoverReady): the window never waits for them.
    if (!m_coverFetcher) {
        // Made once, so the signal is connected once and a finished cover is not handled twice.
        m_coverFetcher = new CoverFetcher(this);
        connect(m_coverFetcher, &CoverFetcher::coverReady, this, &MainWindow::Slot_CoverReady);
    }
    normal = localCover(m_imageDir, covers.at(0).toString(), g_imagePrefix + QStringLiteral("BTN_Normal"),
                        m_coverFetcher);
    // A single cover serves both states.
    if (covers.size() == 1)
        hover = normal;
    else
        hover = localCover(m_imageDir, covers.at(1).toString(), g_imagePrefix + QStringLiteral("BTN_Focus"),
                           m_coverFetcher);
    return true;
}

// Goes through all tiles without stopping at the first match, since several entries may share a
// cover.
void MainWindow::Slot_CoverReady(const QString &path)
{
    for (myPushButton *tile : qAsConst(m_tiles)) {
        const int i = tile->m_data.toInt();
        // A tile whose index no longer has an entry is passed over.
        if (i < 0 || i >= g_machineList.size())
            continue;
        const QJsonArray covers = g_machineList.at(i).entry.value(QStringLiteral("pcCoverUrl")).toArray();
        bool uses = false;
        for (const QJsonValue &url : covers)
            uses = uses || m_imageDir + coverFileName(url.toString()) == path;
        if (!uses || covers.isEmpty())
            continue;
        // Both pictures are looked up again, because only one may have arrived so far. No fetcher
        // is passed, so a redraw does not start another download.
        const QString normal = localCover(m_imageDir, covers.at(0).toString(),
                                          g_imagePrefix + QStringLiteral("BTN_Normal"), nullptr);
        const QString hover = covers.size() == 1
            ? normal
            : localCover(m_imageDir, covers.at(1).toString(), g_imagePrefix + QStringLiteral("BTN_Focus"), nullptr);
        tile->SetPixmaps(normal, hover, hover);
        tile->update();
    }
}

void MainWindow::ScrollToTile(int index)
{
    if (index < 0 || index >= m_tiles.size())
        return;
    myPushButton *tile = m_tiles.at(index);
    tile->SetChecked(true);
    QScrollBar *bar = ui->scrollArea->horizontalScrollBar();
    // Centres the tile and stays within the bar's range. A tile at 900, 192 wide, in a viewport of
    // 1000 gives 900 + 96 - 500 = 496; one at 0 gives -404, which becomes 0.
    const int target = qBound(0, tile->x() + tile->width() / 2 - ui->scrollArea->viewport()->width() / 2,
                              bar->maximum());
    auto *animation = new QPropertyAnimation(bar, "sliderPosition");
    animation->setDuration(500);
    // Starting from the present position avoids a jump.
    animation->setStartValue(bar->value());
    animation->setEndValue(target);
    animation->setEasingCurve(QEasingCurve(QEasingCurve::BezierSpline));
    // The animation has no parent, so it deletes itself when it ends.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Clears the check marks in both directions, so a tile that is to stay marked must be checked
// after this call.
void MainWindow::SetTilesDisabled(bool disabled)
{
    for (myPushButton *tile : qAsConst(m_tiles)) {
        tile->setDisabled(disabled);
        tile->SetChecked(false);
    }
}

void MainWindow::Slot_DemoList_Clicked()
{
    auto *clicked = qobject_cast<myPushButton *>(sender());
    if (!clicked || !m_tiles.contains(clicked))
        return;
    const int index = clicked->m_data.toInt();
    if (index < 0 || index >= g_machineList.size())
        return;
    // The worker, the selection and the progress on screen belong to a running flow.
    if (InLongFlow())
        return;
    for (myPushButton *tile : qAsConst(m_tiles)) {
        if (tile->m_data != clicked->m_data)
            tile->SetChecked(false);
    }
    m_deviceTimer->stop();
    if (m_dataComm)
        m_dataComm->StopThread();
    g_selectedModelIndex = index;
    g_machineList[index].isDemo = true;
    SetMainStatus(MainStatus::ModelSelected);
}

bool MainWindow::MoveTileSelection(bool forward)
{
    if (m_tiles.isEmpty() || InLongFlow())
        return false;
    for (myPushButton *tile : qAsConst(m_tiles)) {
        if (!tile->isEnabled())
            return false;
    }
    const int n = m_tiles.size();
    int i = g_selectedModelIndex;
    if (forward)
        i = i < n - 1 ? i + 1 : 0;
    else
        i = i <= 0 ? n - 1 : i - 1;
    g_selectedModelIndex = i;
    for (int k = 0; k < n; ++k)
        m_tiles.at(k)->SetChecked(k == i);
    SetMainStatus(MainStatus::ModelSelected);
    return true;
}

void MainWindow::Slot_RefreshModelList()
{
    // A refresh stops every worker and empties the model list: it waits for a running flow.
    if (InLongFlow()) {
        qDebug() << "[model refresh] held until the running flow has ended";
        m_refreshHeld = true;
        return;
    }
    qDebug() << "dev model~~~~~~~~~~~~~~~~";
    g_selectedModelIndex = 0;
    qDeleteAll(m_tiles);
    m_tiles.clear();
    g_machineList.clear();
    if (m_dataComm)
        m_dataComm->StopThread();
    if (m_checkUpgrade)
        m_checkUpgrade->requestCollectionInfo();
}

void MainWindow::wheelEvent(QWheelEvent *event)
{
    if (!ui->scrollArea->hasFocus())
        return;
    QScrollBar *bar = ui->scrollArea->horizontalScrollBar();
    // The vertical wheel has priority; the horizontal one counts when the vertical delta is 0.
    // Only the direction is used, each event moving the bar by 50.
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    // setSliderPosition() keeps to the range, so a step from 980 with a maximum of 1000 stops at
    // 1000.
    if (delta < 0 && bar->value() < bar->maximum())
        bar->setSliderPosition(bar->value() + 50);
    else if (delta >= 0 && bar->value() > bar->minimum())
        bar->setSliderPosition(bar->value() - 50);
}
