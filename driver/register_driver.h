#pragma once

#include "serial/serial_control.h"
#include "serial/serial_error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The pattern to send, one flag per bit: -1 set, 0 clear; bit 7 leaves first.
using BitFlags = std::array<std::int16_t, 8>;

// Colours as 0x00BBGGRR, or with the high bit set, a system colour by number.
namespace Colour {
constexpr std::uint32_t kRed = 0x000000FF;
constexpr std::uint32_t kButtonFace = 0x8000000F;
}  // namespace Colour

// What the driver needs of the window.
class Panel {
public:
    virtual ~Panel() = default;
    virtual void paintBit(int index, std::uint32_t colour) = 0;
    // Lets the window process every pending event; false once the drain is to stop (the
    // window closed, or the program asked to end).
    virtual bool pumpEvents() = 0;
};

// The panel of a face without a window: it paints nothing, and its pump only asks whether
// to go on draining.
class HeadlessPanel : public Panel {
public:
    using GoOn = bool (*)();
    explicit HeadlessPanel(GoOn goOn = nullptr) : goOn_(goOn) {}
    void paintBit(int, std::uint32_t) override {}
    bool pumpEvents() override { return !goOn_ || goOn_(); }

private:
    GoOn goOn_;
};

// The wire back from the chain's last register (QH') to one of the port's inputs; active
// low where the level shifter on it inverts.
struct ReadbackLine {
    ModemInput input = ModemInput::Cts;
    bool activeLow = false;
    bool operator==(const ReadbackLine&) const = default;
};

class RegisterDriver {
public:
    // The settings are the line's at start-up: the speed may be the user's, the framing never is.
    RegisterDriver(SerialControl& comm, Panel& panel, std::string settings = kSettings)
        : comm_(comm), panel_(panel), settings_(std::move(settings))
    {
    }

    void StartUp();
    void SetBit(std::int16_t Index);
    void ClearBits();
    void ComPortOut();
    // The same transfer for a value of 1 to 64 bits, most significant first, in one DTR
    // frame: two daisy-chained registers take 16. Latched no earlier than latchAt: the word,
    // shifted in, waits there for its moment (the panel's events pumped meanwhile), so that an
    // off started a transfer early latches on time even when this transfer is quicker than the last.
    void sendValue(std::uint64_t value, int bits, std::chrono::steady_clock::time_point latchAt = {});

    // With a wire back, the start-up watches its input (refused where the port cannot report
    // it) and each transfer reads it before every clock byte: the word the chain held before
    // the transfer, most significant bit first. Without one the wire is as it always was.
    void setReadback(std::optional<ReadbackLine> readback) { readback_ = readback; }
    const std::optional<ReadbackLine>& readback() const { return readback_; }
    // What the last transfer read back, as many bits as it sent; none with readback off or
    // before the first transfer.
    std::optional<std::uint64_t> readWord() const { return readWord_; }

    const BitFlags& bitFlags() const { return bitFlags_; }
    // A transfer is under way, its drain's pump included: what runs inside the pump sees it.
    bool transferring() const { return depth_ > 0; }

    static constexpr std::int16_t kPort = 1;
    static constexpr const char* kSettings = "115200,N,8,1";
    static constexpr char kClockByte = '\xFF';

private:
    template <class FlagOf>
    void shiftOut(int bits, FlagOf flagOf, std::chrono::steady_clock::time_point latchAt);
    SerialError keepingLastPattern(const SerialError& error);

    SerialControl& comm_;
    Panel& panel_;
    std::string settings_;
    BitFlags bitFlags_{};
    int depth_ = 0;  // transfers running, nested ones included
    std::optional<ReadbackLine> readback_;
    std::optional<std::uint64_t> readWord_;
};
