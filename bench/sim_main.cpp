// The program as it ships, but with its serial control on the simulated line, so that
// start-up completes anywhere and can be timed.
#include "form1.h"
#include "sim_line.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tavolin.Tavolin"));
    Form1 form(std::make_unique<SimLine>());
    if (!form.Form_Load())
        return 1;
    form.show();
    return app.exec();
}
