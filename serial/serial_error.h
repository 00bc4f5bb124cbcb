#pragma once

#include <stdexcept>
#include <string>

// The one error type of the serial layer: a number (the OS's errno where the OS
// failed, otherwise one of the control's own numbers below) and a text for the user.
class SerialError : public std::runtime_error {
public:
    // The control's own numbers, for misuse that the OS never sees.
    static constexpr int kInvalidPropertyValue = 380;
    static constexpr int kPortAlreadyOpen = 8005;
    static constexpr int kPortNotOpen = 8012;

    SerialError(int number, const std::string& text) : std::runtime_error(text), number_(number) {}

    int number() const noexcept { return number_; }
    std::string text() const { return what(); }

    // "Error N: text" as one line, the form the user sees.
    std::string line() const;

private:
    int number_;
};

// An error from a failed system call: errno's number, and the given words followed by
// the OS's own description of errno.
SerialError osError(int err, const std::string& what);
