#pragma once

#include <QWidget>

class Ui_UpdaterWindow;
class Updater;

// The updater's small window: what it is doing and how far the download has come. Closing it
// cancels the update (see Updater::cancel). After a failure closing only hides it while the
// updater still starts the program again; the updater ends once that is done.
class UpdaterWindow : public QWidget
{
    Q_OBJECT

public:
    UpdaterWindow(Updater *updater, const QString &title, QWidget *parent = nullptr);
    ~UpdaterWindow() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Ui_UpdaterWindow *ui;
    Updater *m_updater;
    bool m_finished = false;
};
