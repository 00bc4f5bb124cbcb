#pragma once

#include "serial/serial_error.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <QString>
#include <QStringList>

// The number of an error that is not the serial line's: a fault in the program itself.
constexpr int kInternalError = 51;

// Where every error that escapes a handler or the start-up ends up.
using ErrorReport = std::function<void(const SerialError&)>;

// Runs the step; whatever it throws goes to the report, anything that is not the line's
// own error as a fault of ours under kInternalError. False when the step threw.
bool reportErrors(const std::function<void()>& step, const ErrorReport& report);

// "tavolin: Error N: text" on standard error: the report without a window.
void printError(const SerialError& error);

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
