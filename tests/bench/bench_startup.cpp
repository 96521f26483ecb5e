// Start-up of the launcher (no device, the service either refusing or silent) beside a bare Qt
// Widgets window, started the same way, alternating, in one run: the time from process start to
// the first viewable top-level window, and the resident memory once it shows and a second later.
// Goal: the launcher takes at most twice the bare window's time and memory. Also breaks the
// launcher's time down into the steps its "[start-up]" log line reports.
#include "TestPaths.h"
#include "XvfbSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const int kSettleMs = 1000;

// What one start gave. A shownMs of -1 marks a start in which no window was found; the settled
// memory is then not read, and main() gives up.
struct Run {
    double shownMs = -1;
    double rssShownMb = 0;
    double rssSettledMb = 0;
    QList<QPair<QString, double>> steps; // from the "[start-up]" line, in order
};

// One program under test with its measured starts. Whether serviceUrl is empty decides in
// startOnce() if the launcher's own variables are set.
struct Subject {
    const char *name;
    QString program;
    QString serviceUrl; // empty: not the launcher
    std::vector<Run> runs;
};

// Resident memory from the kernel's status file, in MB of 1024 kB: "VmRSS: 51200 kB" gives 50. The
// result is 0 if the process has gone or the line is not there.
double residentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // MultilineOption lets ^ match at each line start; without it only the very first line of the
    // file could match.
    const QRegularExpression vmRss(QStringLiteral("^VmRSS:\\s+(\\d+) kB"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = vmRss.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toDouble() / 1024.0 : 0;
}

// Splits the last start-up line of the log into names and times. "[start-up] fonts 12.5 ms | show
// 30 ms" gives fonts 12.5 and show 30; parts of another form are skipped, and a log without the
// line gives an empty list.
QList<QPair<QString, double>> parseSteps(const QString &log)
{
    QList<QPair<QString, double>> steps;
    const int at = log.lastIndexOf(QStringLiteral("[start-up] "));
    if (at < 0)
        return steps;
    // 11 is the length of the marker with its trailing space; section() then cuts the text at the
    // end of that line.
    const QString line = log.mid(at + 11).section(QLatin1Char('\n'), 0, 0);
    // The first group is greedy, so a name may hold spaces and digits: "read 2 files 3.5 ms" gives
    // the name "read 2 files" and 3.5.
    const QRegularExpression step(QStringLiteral("^(.*) ([0-9.]+) ms$"));
    for (const QString &part : line.split(QStringLiteral(" | "))) {
        const QRegularExpressionMatch m = step.match(part.trimmed());
        if (m.hasMatch())
            steps.append({m.captured(1), m.captured(2).toDouble()});
    }
    return steps;
}

// Starts the program once in a new home folder, so nothing saved by one start can speed up the
// next. It waits for the window, reads the memory twice, kills the process and reads its log. The
// folder goes away on return.
Run startOnce(XvfbSession &x, const Subject &subject)
{
    Run run;
    QTemporaryDir state(QStringLiteral("/tmp/kelvo-b-XXXXXX"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = state.filePath(QStringLiteral("home"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), state.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Set for the bare window too, so that both sides start with the same Qt platform settings.
    env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    if (!subject.serviceUrl.isEmpty()) {
        env.insert(QStringLiteral("KELVO_SERVICE_URL"), subject.serviceUrl);
        QDir().mkpath(state.filePath(QStringLiteral("sim")));
        env.insert(QStringLiteral("KELVO_HID_SIM_DIR"), state.filePath(QStringLiteral("sim")));
    }

    const QString logPath = state.filePath(QStringLiteral("log"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Going to a file, the log needs no reading while the loop below is polling, and what was
    // written stays readable after the kill.
    process.setStandardErrorFile(logPath);
    QElapsedTimer timer;
    // Started before the process is, so creating it and loading its libraries count as start-up
    // time.
    timer.start();
    process.start(subject.program, QStringList());
    if (process.waitForStarted(5000)) {
        // Ends when the window is found, when the process exits early or after 20 s. The 0.5 ms
        // sleep between looks limits how finely the time is measured.
        while (timer.elapsed() < 20000 && process.state() == QProcess::Running) {
            if (x.findWindow(process.processId())) {
                run.shownMs = double(timer.nsecsElapsed()) / 1e6;
                run.rssShownMb = residentMb(process.processId());
                break;
            }
            QThread::usleep(500);
        }
        if (run.shownMs >= 0) {
            // The second memory reading needs this pause, and it leaves the launcher time to log
            // steps that come after the window shows.
            QThread::msleep(kSettleMs);
            run.rssSettledMb = residentMb(process.processId());
        }
    }
    // The process must be gone before the log is read and before the temporary folder is removed
    // under it.
    process.kill();
    process.waitForFinished(5000);
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
        run.steps = parseSteps(QString::fromUtf8(log.readAll()));
    return run;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 10, 20, 30, 50
// gives 25. An empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks one number out of each run, chosen by the function passed in, ready for median().
template <typename F>
std::vector<double> collect(const Subject &subject, F value)
{
    std::vector<double> out;
    for (const Run &run : subject.runs)
        out.push_back(value(run));
    return out;
}

// Median of each logged step, and the time before the entry function: shown minus the steps
// up to and including "show".
void printBreakdown(const Subject &subject)
{
    // QMap sorts by name, so this list keeps the steps in the order in which they were first
    // logged.
    QStringList order;
    QMap<QString, std::vector<double>> byStep;
    std::vector<double> beforeEntry;
    for (const Run &run : subject.runs) {
        double untilShown = 0;
        bool shownSeen = false;
        for (const auto &step : run.steps) {
            // Has to come before the next statement, whose operator[] creates the entry.
            if (!byStep.contains(step.first))
                order << step.first;
            byStep[step.first].push_back(step.second);
            // The flag is updated only after the adding, so "show" itself is counted and later
            // steps are not. Steps of 40, 60, show 20 and first frame 15 add up to 120; with the
            // window seen at 200 ms, 80 ms lie before the entry function.
            if (!shownSeen)
                untilShown += step.second;
            shownSeen = shownSeen || step.first == QLatin1String("show");
        }
        // Without a "show" step the sum has no known end, so such a run gives no value here.
        if (shownSeen)
            beforeEntry.push_back(run.shownMs - untilShown);
    }
    if (order.isEmpty()) {
        std::printf("  (no [start-up] line in the launcher's log)\n");
        return;
    }
    std::printf("where the time goes, %s (median of each step, ms):\n", subject.name);
    std::printf("  %-44s %7.1f\n", "process start to entry function (loading)", median(beforeEntry));
    for (const QString &name : qAsConst(order)) {
        std::printf("  %-44s %7.1f%s\n", qPrintable(name), median(byStep.value(name)),
                    name == QLatin1String("first frame") ? "   (after the window shows)" : "");
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    XvfbSession x;
    if (!x.start()) {
        std::fprintf(stderr, "bench_startup: Xvfb is not available\n");
        return 1;
    }

    const QString launcher = QStringLiteral(KELVO_BINARY_DIR "/app/Kelvo");
    // The order matters: index 0 is the yardstick that the others are divided by, and index 1 is
    // the one broken down into steps at the end.
    std::vector<Subject> subjects = {
        {"bare Qt Widgets window", QStringLiteral(KELVO_BINARY_DIR "/tests/bench/startup_bare_window"), QString(), {}},
        // Closed local port: the catalogue request fails at once.
        {"launcher, service refused", launcher, QStringLiteral("https://127.0.0.1:9/"), {}},
        // Documentation address that never answers: any wait for it would show here.
        {"launcher, service silent", launcher, QStringLiteral("https://192.0.2.1/"), {}},
    };

    const int runs = 15;
    for (Subject &subject : subjects)
        startOnce(x, subject); // warm the file cache
    // Taking the subjects in turn spreads a slow spell of the machine over all of them instead of
    // loading it onto one.
    for (int i = 0; i < runs; ++i) {
        for (Subject &subject : subjects) {
            const Run run = startOnce(x, subject);
            // One start without a window ends the benchmark, so below every subject has all 15
            // runs. The min_element() and max_element() results are read without a check and rely
            // on that.
            if (run.shownMs < 0) {
                std::fprintf(stderr, "bench_startup: %s showed no window\n", subject.name);
                return 1;
            }
            subject.runs.push_back(run);
        }
    }

    std::printf("start to first shown window, %d runs each (Xvfb 1920x1080 at 96 DPI):\n", runs);
    for (const Subject &subject : subjects) {
        const std::vector<double> t = collect(subject, [](const Run &r) { return r.shownMs; });
        std::printf("  %-28s median %7.1f ms   min %7.1f ms   max %7.1f ms\n", subject.name, median(t),
                    *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()));
    }
    std::printf("resident memory (median), when shown and %d ms later:\n", kSettleMs);
    for (const Subject &subject : subjects) {
        std::printf("  %-28s %7.1f MB   %7.1f MB\n", subject.name,
                    median(collect(subject, [](const Run &r) { return r.rssShownMb; })),
                    median(collect(subject, [](const Run &r) { return r.rssSettledMb; })));
    }

    const double bareTime = median(collect(subjects[0], [](const Run &r) { return r.shownMs; }));
    // The goal uses the memory after the pause, not the reading at first show.
    const double bareMemory = median(collect(subjects[0], [](const Run &r) { return r.rssSettledMb; }));
    bool met = true;
    std::printf("against the bare window (time; memory a second after showing):\n");
    for (size_t i = 1; i < subjects.size(); ++i) {
        const double time = median(collect(subjects[i], [](const Run &r) { return r.shownMs; })) / bareTime;
        const double memory = median(collect(subjects[i], [](const Run &r) { return r.rssSettledMb; })) / bareMemory;
        // Both launcher cases must keep both limits, and one miss is enough to fail: 240 ms
        // against 130 ms is 1.85 and passes, 270 ms is 2.08 and does not.
        met = met && time <= 2.0 && memory <= 2.0;
        std::printf("  %-28s time %.2fx   memory %.2fx\n", subjects[i].name, time, memory);
    }
    std::printf("goal (at most 2x in both): %s\n", met ? "met" : "NOT met");
    printBreakdown(subjects[1]);
    return 0;
}
