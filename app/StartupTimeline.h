#pragma once

#include <QObject>
#include <QString>

class QWidget;

// Where start-up spends its time: the entry function starts the clock, each step marks its end,
// and once the window's first frame is painted one diagnostic line gives every step:
//   [start-up] application 21.3 ms | screen and scale 0.1 ms | ... | first frame 9.8 ms
// Marks before start() or after the line are ignored, so windows that tests create cost
// nothing. GUI thread only.
class StartupTimeline : public QObject
{
    Q_OBJECT

public:
    static void start();
    static void mark(const char *step);
    // Marks "first frame" once window has painted for the first time, then logs the line.
    static void finishAtFirstFrame(QWidget *window);
    // The steps so far, as logged.
    static QString summary();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    StartupTimeline() = default;
};
