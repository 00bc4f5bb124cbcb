/*
 * Shows the window over a PosixLine once its start-up has succeeded; a failed start-up exits with
 * 1.
 */
#include "form1.h"
#include "posix_line.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tavolin.Tavolin"));
    Form1 form(std::make_unique<PosixLine>());
    if (!form.Form_Load())
        return 1;
    form.show();
    return app.exec();
}
