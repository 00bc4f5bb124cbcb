#pragma once

#include "serial/error_report.h"
#include "serial/serial_error.h"

#include <cstddef>
#include <optional>
#include <QString>
#include <QStringList>

// The report with a window; reportErrors and printError, the report without one, are the
// serial layer's, which the service's executable shares.

// The error as the message box shows it (rich text): one sentence a line, paths never
// broken across lines.
QString boxText(const SerialError& error);

// The message box titled "Tavolin" with the error's number and text, OK, and a button for
// each choice given; which choice was taken, if any.
std::optional<std::size_t> showErrorBox(const SerialError& error, const QStringList& choices = {});

// The report up to the user's answer: the line on standard error, every port released,
// then the box with the choices given; which choice was taken, if any.
std::optional<std::size_t> reportError(const SerialError& error, const QStringList& choices = {});

// The program's report: a message box titled "Tavolin" with the error's number and
// text, the same line on standard error, then the end of the process with status 1.
[[noreturn]] void showErrorAndExit(const SerialError& error);
