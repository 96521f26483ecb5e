// The yardstick for bench_startup: a plain Widgets window of the launcher's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1240, 780);
    window.show();
    return app.exec();
}
