/*
 * Formats a SerialError as one line, and builds one from an errno value.
 */
#include "serial/serial_error.h"

#include <cstring>

std::string SerialError::line() const
{
    return "Error " + std::to_string(number_) + ": " + what();
}

SerialError osError(int err, const std::string& what)
{
    return SerialError(err, what + ": " + std::strerror(err));
}
