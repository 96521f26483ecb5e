// Races a plain int between a QThread and the main thread on purpose. Under ThreadSanitizer,
// with the project's suppression file, this must be reported: a suppression that hides it
// hides the worker's races too.
#include <QThread>

#include <cstdio>

namespace {

int g_unguarded = 0;

void bump()
{
    for (int i = 0; i < 1000; ++i)
        ++g_unguarded;
}

class Racer : public QThread
{
protected:
    void run() override { bump(); }
};

} // namespace

int main()
{
    Racer racer;
    racer.start();
    bump();
    racer.wait();
    std::printf("%d\n", g_unguarded);
    return 0;
}
