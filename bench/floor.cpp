// The floor the program's start-up is judged against: a plain Qt Widgets window with the
// same eleven controls at the same places, and nothing else.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavolin"));
    window.resize(119, 151);
    for (int i = 0; i < 8; ++i)
        (new QPushButton(QString::number(i), &window))->setGeometry(8, 8 + 16 * i, 25, 17);
    (new QPushButton(QStringLiteral("Ввод"), &window))->setGeometry(48, 24, 57, 33);
    (new QPushButton(QStringLiteral("Очистить"), &window))->setGeometry(48, 88, 57, 33);
    (new QLabel(QStringLiteral("https://tavolin.org"), &window))->setGeometry(0, 136, 113, 17);
    window.show();
    return app.exec();
}
