/*
 * Shows the Updater's signals in a small fixed-size window and turns closing it into cancel(),
 * hiding or a plain close. m_finished, set by the finished signal, and the updater's hasEnded()
 * decide which. The window does not own the updater, which must outlive it.
 */
#include "UpdaterWindow.h"
#include "ui_UpdaterWindow.h"

#include "Updater.h"

#include <QCloseEvent>

UpdaterWindow::UpdaterWindow(Updater *updater, const QString &title, QWidget *parent)
    : QWidget(parent)
    , ui(new Ui_UpdaterWindow)
    , m_updater(updater)
{
    ui->setupUi(this);
    setWindowTitle(title);
    setFixedSize(size());
    // An empty range shows a busy bar, used until a total size is known.
    ui->progress_bar->setRange(0, 0);
    connect(updater, &Updater::status, ui->label_status, &QLabel::setText);
    connect(updater, &Updater::progress, this, [this](qint64 received, qint64 total) {
        if (total <= 0) {
            ui->progress_bar->setRange(0, 0);
            return;
        }
        ui->progress_bar->setRange(0, 1000);
        // Scaled to thousandths because the bar takes int and byte counts can exceed it: 5 MB of
        // 20 MB gives 250.
        ui->progress_bar->setValue(int(received * 1000 / total));
    });
    connect(updater, &Updater::finished, this, [this](bool ok) {
        m_finished = true;
        ui->progress_bar->setRange(0, 1000);
        ui->progress_bar->setValue(ok ? 1000 : 0);
        ui->progress_bar->setVisible(ok);
    });
}

UpdaterWindow::~UpdaterWindow()
{
    delete ui;
}

void UpdaterWindow::closeEvent(QCloseEvent *event)
{
    if (!m_finished) {
        m_updater->cancel();
    } else if (!m_updater->hasEnded()) {
        // The failure's work goes on out of sight; the updater ends when it is done.
        event->ignore();
        // main() quits on ended() only if the window is hidden.
        hide();
        // Without this return, accept() below would undo the ignore().
        return;
    }
    event->accept();
}
