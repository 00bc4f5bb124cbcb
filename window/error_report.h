#pragma once

#include "serial_error.h"

#include <functional>

// The number of an error that is not the serial line's: a fault in the program itself.
constexpr int kInternalError = 51;

// Where every error that escapes a handler or the start-up ends up.
using ErrorReport = std::function<void(const SerialError&)>;

// The program's report: a message box titled "Tavolin" with the error's number and
// text, the same line on standard error, then the end of the process with status 1.
[[noreturn]] void showErrorAndExit(const SerialError& error);
