#include "error_report.h"

#include "posix_line.h"

#include <cstdio>
#include <cstdlib>
#include <QMessageBox>
#include <QString>

bool reportErrors(const std::function<void()>& step, const ErrorReport& report)
{
    try {
        step();
        return true;
    } catch (const SerialError& error) {
        report(error);
    } catch (const std::exception& error) {
        report(SerialError(kInternalError, std::string("Internal error: ") + error.what()));
    } catch (...) {
        report(SerialError(kInternalError, "Internal error: an unknown exception"));
    }
    return false;
}

void printError(const SerialError& error)
{
    std::fprintf(stderr, "tavolin: %s\n", error.line().c_str());
    std::fflush(stderr);
}

void showErrorAndExit(const SerialError& error)
{
    printError(error);
    // Released before the box waits for the user: another program may want the port.
    PosixLine::closeAll();
    // One sentence a line: the longer texts (the ports there are, what to do) read better so.
    const QString text =
        QString::fromStdString(error.line()).replace(QStringLiteral(". "), QStringLiteral(".\n"));
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavolin"), text, QMessageBox::Ok);
    box.exec();
    // Straight out: the failing handler may sit inside a drain whose outer steps must not run.
    std::_Exit(1);
}
