// Shows the window over the simulated line with a pattern set, and saves a picture of it.
#include "tests/fixtures/sim_line.h"
#include "window/bit_button.h"
#include "window/form1.h"

#include <cstdio>
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavolin_screenshot OUT.png\n");
        return 2;
    }
    Form1 form(std::make_unique<SimLine>());
    if (!form.Form_Load())
        return 1;
    form.show();
    for (int bit : {0, 2, 5, 7})
        form.Command1[bit]->click();
    form.Command1[0]->setFocus();
    QTimer::singleShot(500, [&] {
        // The whole window as the screen shows it, frame included where a window manager draws one.
        const QPixmap shot =
            form.screen()->grabWindow(0, form.frameGeometry().x(), form.frameGeometry().y(),
                                      form.frameGeometry().width(), form.frameGeometry().height());
        app.exit(shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1);
    });
    return app.exec();
}
