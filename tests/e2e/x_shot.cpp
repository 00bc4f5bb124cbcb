// What a window shows: its picture saved as a PNG, and the colour at given points as
// #rrggbb, one a line, so that a test can wait for what is drawn (a focus frame, a red
// button) and keep a picture when a check fails. With --until, it watches the window until
// each point shows its colour: it says "watching" once it has looked the first time, then
// the system's monotonic clock (seconds) when all did, so that a test times a change from
// its own moment; status 1 when they did not within the time.
// Usage: x_shot WINDOW-ID [FILE.png] [X,Y]...
//        x_shot WINDOW-ID --until X,Y=#rrggbb... [--within SECONDS]
#include <cstdio>
#include <ctime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <vector>

namespace {

QImage grab(WId window)
{
    return QGuiApplication::primaryScreen()->grabWindow(window).toImage();
}

bool pointOf(const QString& text, const QImage& image, QPoint& point)
{
    const QStringList xy = text.split(QLatin1Char(','));
    point = QPoint(xy.value(0).toInt(), xy.value(1).toInt());
    if (xy.size() == 2 && image.valid(point))
        return true;
    std::fprintf(stderr, "x_shot: %s is not a point of the %dx%d window\n", qPrintable(text), image.width(),
                 image.height());
    return false;
}

int watch(WId window, QStringList args)
{
    double within = 5;
    if (const int at = static_cast<int>(args.indexOf(QStringLiteral("--within")));
        at >= 0 && at + 1 < args.size()) {
        within = args.at(at + 1).toDouble();
        args.remove(at, 2);
    }
    QImage image = grab(window);
    std::vector<std::pair<QPoint, QColor>> wanted;
    for (const QString& arg : args) {
        QPoint point;
        const QStringList parts = arg.split(QLatin1Char('='));
        if (parts.size() != 2 || !pointOf(parts[0], image, point))
            return 2;
        wanted.emplace_back(point, QColor(parts[1]));
    }
    std::printf("watching\n");
    std::fflush(stdout);
    QElapsedTimer watched;
    watched.start();
    for (;; image = grab(window)) {
        bool all = !image.isNull();
        for (const auto& [point, colour] : wanted)
            all = all && image.pixelColor(point) == colour;
        if (all) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("%.3f\n", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
            return 0;
        }
        if (watched.elapsed() > within * 1000)
            return 1;
        QThread::msleep(5);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool ok = false;
    const WId window = args.isEmpty() ? 0 : args.takeFirst().toULongLong(&ok, 0);
    if (!ok || !QGuiApplication::primaryScreen()) {
        std::fprintf(stderr, "usage: x_shot WINDOW-ID [FILE.png] [X,Y]... (with a display)\n");
        return 2;
    }
    if (!args.isEmpty() && args.first() == QLatin1String("--until"))
        return watch(window, args.mid(1));
    const QImage image = grab(window);
    if (image.isNull()) {
        std::fprintf(stderr, "x_shot: window %s cannot be read\n", argv[1]);
        return 1;
    }
    if (!args.isEmpty() && args.first().endsWith(QLatin1String(".png")) && !image.save(args.takeFirst())) {
        std::fprintf(stderr, "x_shot: cannot write the picture\n");
        return 1;
    }
    for (const QString& text : args) {
        QPoint point;
        if (!pointOf(text, image, point))
            return 2;
        std::printf("%s\n", qPrintable(image.pixelColor(point).name()));
    }
    return 0;
}
