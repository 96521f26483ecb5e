#include "StartupTimeline.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QEvent>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QWidget>

namespace {

struct Step {
    const char *name;
    qint64 nsecs;
};

struct Timeline {
    QElapsedTimer clock;
    qint64 last = 0;
    QVector<Step> steps;
    bool finished = false;
};

Timeline &timeline()
{
    static Timeline t;
    return t;
}

bool running()
{
    return timeline().clock.isValid() && !timeline().finished;
}

} // namespace

void StartupTimeline::start()
{
    Timeline &t = timeline();
    t = Timeline();
    t.clock.start();
}

void StartupTimeline::mark(const char *step)
{
    if (!running())
        return;
    Timeline &t = timeline();
    const qint64 now = t.clock.nsecsElapsed();
    t.steps.append({step, now - t.last});
    t.last = now;
}

QString StartupTimeline::summary()
{
    QStringList parts;
    for (const Step &step : qAsConst(timeline().steps))
        parts << QStringLiteral("%1 %2 ms").arg(QLatin1String(step.name)).arg(double(step.nsecs) / 1e6, 0, 'f', 1);
    return parts.join(QStringLiteral(" | "));
}

void StartupTimeline::finishAtFirstFrame(QWidget *window)
{
    if (!running() || !window)
        return;
    window->installEventFilter(new StartupTimeline);
}

bool StartupTimeline::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        watched->removeEventFilter(this);
        // Marked once the paint (and its flush to the screen) is done.
        QTimer::singleShot(0, [] {
            mark("first frame");
            timeline().finished = true;
            qDebug().noquote() << "[start-up]" << summary();
        });
        deleteLater();
    }
    return false;
}
