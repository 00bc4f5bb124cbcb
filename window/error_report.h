#pragma once

#include "serial_error.h"

#include <functional>

// Where every error that escapes a handler or the start-up ends up.
using ErrorReport = std::function<void(const SerialError&)>;

// The program's report: a message box titled "Tavolin" with the error's number and
// text, the same line on standard error, then the end of the process with status 1.
[[noreturn]] void showErrorAndExit(const SerialError& error);
