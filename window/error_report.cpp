#include "error_report.h"

#include <cstdio>
#include <cstdlib>
#include <QMessageBox>
#include <QString>

void showErrorAndExit(const SerialError& error)
{
    const std::string line = error.line();
    std::fprintf(stderr, "tavolin: %s\n", line.c_str());
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavolin"), QString::fromStdString(line),
                    QMessageBox::Ok);
    box.exec();
    // Straight out: the failing handler may sit inside a drain whose outer steps must not run.
    std::_Exit(1);
}
