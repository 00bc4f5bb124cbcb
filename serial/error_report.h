#pragma once

#include "serial/serial_error.h"

#include <functional>

// The number of an error that is not the serial line's: a fault in the program itself.
constexpr int kInternalError = 51;

// Where every error that escapes a handler or the start-up ends up.
using ErrorReport = std::function<void(const SerialError&)>;

// Runs the step; whatever it throws goes to the report, anything that is not the line's
// own error as a fault of ours under kInternalError. False when the step threw.
bool reportErrors(const std::function<void()>& step, const ErrorReport& report);

// "tavolin: Error N: text" on standard error: the report without a window.
void printError(const SerialError& error);
