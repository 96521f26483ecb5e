// Model tiles and selection. The selection helpers are complete; building the tiles from the
// catalogue, the refresh and wheel scrolling are placeholders until this area is built.
#include "MainWindow.h"
#include "ui_MainWindow.h"

#include "ModelCatalogue.h"
#include "myPushButton.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QScrollBar>

void MainWindow::BuildModelTiles() {}

bool MainWindow::GetCoverImages(QJsonObject, QString &normal, QString &hover)
{
    normal.clear();
    hover.clear();
    return false;
}

void MainWindow::ScrollToTile(int index)
{
    if (index < 0 || index >= m_tiles.size())
        return;
    myPushButton *tile = m_tiles.at(index);
    tile->SetChecked(true);
    QScrollBar *bar = ui->scrollArea->horizontalScrollBar();
    const int target = qBound(0, tile->x() + tile->width() / 2 - ui->scrollArea->viewport()->width() / 2,
                              bar->maximum());
    auto *animation = new QPropertyAnimation(bar, "sliderPosition");
    animation->setDuration(500);
    animation->setStartValue(bar->value());
    animation->setEndValue(target);
    animation->setEasingCurve(QEasingCurve(QEasingCurve::BezierSpline));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MainWindow::SetTilesDisabled(bool disabled)
{
    for (myPushButton *tile : qAsConst(m_tiles)) {
        tile->setDisabled(disabled);
        tile->SetChecked(false);
    }
}

bool MainWindow::MoveTileSelection(bool forward)
{
    if (m_tiles.isEmpty())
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

void MainWindow::Slot_DemoList_Clicked() {}
void MainWindow::Slot_RefreshModelList() {}
void MainWindow::wheelEvent(QWheelEvent *) {}
