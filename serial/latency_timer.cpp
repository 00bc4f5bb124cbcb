/*
 * Lowers an adapter's latency timer through its sysfs attribute and restores it later. hold()
 * reads the current value, writes 1 and remembers the old value in found_; release() writes it
 * back. An unreadable attribute throws, while an unwritable one only sets a warning and returns
 * the slower period.
 */
#include "serial/latency_timer.h"

#include "serial/serial_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kUdevRule = "/usr/share/doc/tavolin/examples/60-tavolin-ftdi-latency.rules";

// The attribute's number; -1 with errno set when it cannot be read.
int readNumber(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (n <= 0) {
        errno = n == 0 ? EIO : err;
        return -1;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Parsing stops at the newline, so "16\n" gives 16; text without a leading number is refused.
    if (end == text || value < 0 || value > 255) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(value);
}

// 0, or the errno of the failure.
int writeNumber(const std::string& path, int value)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    const std::string text = std::to_string(value) + "\n";
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : EIO;
    ::close(fd);
    return err;
}

}  // namespace

std::chrono::milliseconds LatencyTimer::hold(const std::string& attribute, const std::string& port)
{
    // A timer still held from an earlier call gets its value back before attribute_ is replaced.
    release();
    warning_.clear();
    const int found = readNumber(attribute);
    if (found < 0)
        throw osError(errno, "Cannot read the latency timer of " + port + " (" + attribute + ")");
    // Already fast enough: nothing is written and found_ stays 0, so release() has nothing to
    // undo. A found 0 is reported as 1 ms.
    if (found <= 1)
        return std::chrono::milliseconds(found == 0 ? 1 : found);
    if (const int err = writeNumber(attribute, 1); err != 0) {
        warning_ = "the latency timer of " + port + " stays at " + std::to_string(found) +
                   " ms (cannot write " + attribute + ": " + std::strerror(err) +
                   "), so each bit read back waits that long; the udev rule " + kUdevRule +
                   ", copied to /etc/udev/rules.d, sets 1 ms when the adapter is plugged in";
        return std::chrono::milliseconds(found);
    }
    // Recorded only after the write succeeded; found is at least 2 here, so it cannot be mistaken
    // for the 0 that means unchanged.
    attribute_ = attribute;
    found_ = found;
    return std::chrono::milliseconds(1);
}

void LatencyTimer::release() noexcept
{
    if (found_ != 0)
        (void)writeNumber(attribute_, found_);  // an adapter unplugged meanwhile has no attribute left
    // Resetting makes a second release(), such as the destructor's, do nothing.
    found_ = 0;
    attribute_.clear();
}
