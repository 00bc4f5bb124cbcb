// What a window shows: its picture saved as a PNG, and the colour at given points as
// #rrggbb, one a line, so that a test can wait for what is drawn (a focus frame, a red
// button) and keep a picture when a check fails. Usage: x_shot WINDOW-ID [FILE.png] [X,Y]...
#include <cstdio>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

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
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
    if (image.isNull()) {
        std::fprintf(stderr, "x_shot: window %s cannot be read\n", argv[1]);
        return 1;
    }
    if (!args.isEmpty() && args.first().endsWith(QLatin1String(".png")) && !image.save(args.takeFirst())) {
        std::fprintf(stderr, "x_shot: cannot write the picture\n");
        return 1;
    }
    for (const QString& point : args) {
        const QStringList xy = point.split(QLatin1Char(','));
        const int x = xy.value(0).toInt(), y = xy.value(1).toInt();
        if (xy.size() != 2 || !image.valid(x, y)) {
            std::fprintf(stderr, "x_shot: %s is not a point of the %dx%d window\n", qPrintable(point),
                         image.width(), image.height());
            return 2;
        }
        std::printf("%s\n", qPrintable(image.pixelColor(x, y).name()));
    }
    return 0;
}
