#include "program.h"

#include "form1.h"

#include <QApplication>

int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line)
{
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tavolin.Tavolin"));
    Form1 form(std::move(line));
    if (!form.Form_Load())
        return 1;
    form.show();
    return app.exec();
}
