/*
 * Funnels whatever a step throws into one SerialError callback, keeping a SerialError as it is and
 * wrapping the rest under kInternalError; an exception thrown by the report itself still reaches
 * the caller.
 */
#include "serial/error_report.h"

#include "serial/log_line.h"

#include <exception>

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
    logLine(LogPriority::Error, error.line());
}
