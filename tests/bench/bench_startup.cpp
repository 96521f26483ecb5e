// Time from process start to the first viewable top-level window: the launcher (no device, the
// service either refusing or silent) beside a bare Qt Widgets window, started the same way,
// alternating, in one run. Goal: the launcher takes at most twice the bare window's time.
#include "TestPaths.h"
#include "XvfbSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Subject {
    const char *name;
    QString program;
    QString serviceUrl; // empty: not the launcher
    std::vector<double> times;
};

double startOnce(XvfbSession &x, Subject &subject)
{
    QTemporaryDir state(QStringLiteral("/tmp/kelvo-b-XXXXXX"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = state.filePath(QStringLiteral("home"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), state.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    if (!subject.serviceUrl.isEmpty()) {
        env.insert(QStringLiteral("KELVO_SERVICE_URL"), subject.serviceUrl);
        QDir().mkpath(state.filePath(QStringLiteral("sim")));
        env.insert(QStringLiteral("KELVO_HID_SIM_DIR"), state.filePath(QStringLiteral("sim")));
    }

    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(subject.program, QStringList());
    double elapsed = -1;
    if (process.waitForStarted(5000)) {
        while (timer.elapsed() < 20000 && process.state() == QProcess::Running) {
            if (x.findWindow(process.processId())) {
                elapsed = double(timer.nsecsElapsed()) / 1e6;
                break;
            }
            QThread::usleep(500);
        }
    }
    process.kill();
    process.waitForFinished(5000);
    return elapsed;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
    for (int i = 0; i < runs; ++i) {
        for (Subject &subject : subjects) {
            const double t = startOnce(x, subject);
            if (t < 0) {
                std::fprintf(stderr, "bench_startup: %s showed no window\n", subject.name);
                return 1;
            }
            subject.times.push_back(t);
        }
    }

    std::printf("start to first shown window, %d runs each (Xvfb 1920x1080 at 96 DPI):\n", runs);
    for (const Subject &subject : subjects) {
        std::printf("  %-28s median %7.1f ms   min %7.1f ms   max %7.1f ms\n", subject.name,
                    median(subject.times), *std::min_element(subject.times.begin(), subject.times.end()),
                    *std::max_element(subject.times.begin(), subject.times.end()));
    }
    const double bare = median(subjects[0].times);
    bool met = true;
    for (size_t i = 1; i < subjects.size(); ++i) {
        const double ratio = median(subjects[i].times) / bare;
        met = met && ratio <= 2.0;
        std::printf("  %-28s %.2fx the bare window\n", subjects[i].name, ratio);
    }
    std::printf("goal (at most 2x): %s\n", met ? "met" : "NOT met");
    return 0;
}
