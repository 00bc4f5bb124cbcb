// Shows the window over the simulated line with a pattern set, and saves a picture of it.
// With --readback, under a file whose chain is read back, the pattern sent to a chain whose
// bit 5 does not latch.
#include "board/config_file.h"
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
    const bool readback = argc == 3 && QByteArrayView(argv[2]) == "--readback";
    if (argc < 2 || (argc == 3 && !readback) || argc > 3) {
        std::fprintf(stderr, "usage: tavolin_screenshot OUT.png [--readback]\n");
        return 2;
    }
    SimLine::Options line;
    if (readback)
        line.chain = ChainModel::Options{1, ChainModel::Fault::StuckBit, 5, false};
    Form1 form(std::make_unique<SimLine>(line));
    if (readback) {
        const auto config =
            parseConfig("[output.0]\nname = \"Pump\"\n[readback]\nline = \"cts\"\n", "board.toml", 8);
        form.setBoard(Board(*config));
        form.setReadback(ReadbackLine{});
    }
    if (!form.Form_Load())
        return 1;
    form.show();
    for (int bit : {0, 2, 5, 7})
        form.Command1[bit]->click();
    if (readback)
        form.Command2->click();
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
