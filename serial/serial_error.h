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

    // What a failed open says of the port itself, for a face that can offer another one
    // or say what to do about it.
    enum class Cause { Other, Missing, Console, NoHardware, Denied };

    SerialError(int number, const std::string& text, Cause cause = Cause::Other)
        : std::runtime_error(text), number_(number), cause_(cause)
    {
    }

    int number() const noexcept { return number_; }
    Cause cause() const noexcept { return cause_; }
    std::string text() const { return what(); }

    // "Error N: text" as one line, the form the user sees.
    std::string line() const;

private:
    int number_;
    Cause cause_;
};

// An error from a failed system call: errno's number, and the given words followed by
// the OS's own description of errno.
SerialError osError(int err, const std::string& what);
