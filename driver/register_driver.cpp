#include "driver/register_driver.h"

#include <algorithm>
#include <string_view>
#include <thread>

void RegisterDriver::StartUp()
{
    ClearBits();
    comm_.setCommPort(kPort);
    comm_.setSettings(settings_);
    comm_.setPortOpen(true);
    comm_.setRTSEnable(true);
    comm_.setDTREnable(true);
    if (readback_)
        comm_.watchInput(readback_->input);
}

void RegisterDriver::SetBit(std::int16_t Index)
{
    bitFlags_.at(Index) = -1;
    panel_.paintBit(Index, Colour::kRed);
}

void RegisterDriver::ClearBits()
{
    for (int i = 0; i < 8; ++i) {
        bitFlags_[i] = 0;
        panel_.paintBit(i, Colour::kButtonFace);
    }
}

void RegisterDriver::ComPortOut()
{
    shiftOut(8, [this](int b) { return bitFlags_[b]; }, {});
}

void RegisterDriver::sendValue(std::uint64_t value, int bits, std::chrono::steady_clock::time_point latchAt)
{
    shiftOut(
        bits, [value](int b) { return static_cast<std::int16_t>((value >> b) & 1 ? -1 : 0); }, latchAt);
}

template <class FlagOf>
void RegisterDriver::shiftOut(int bits, FlagOf flagOf, std::chrono::steady_clock::time_point latchAt)
{
    // Counted down however the transfer ends, an error included.
    struct Depth {
        int& d;
        ~Depth() { --d; }
    } depth{++depth_};
    comm_.setDTREnable(true);
    try {
        readWord_.reset();
        std::uint64_t read = 0;
        for (int i = 0; i < bits; ++i) {
            const int b = bits - 1 - i;
            const std::int16_t flag = flagOf(b);
            if (flag == -1)
                comm_.setRTSEnable(true);
            if (flag == 0)
                comm_.setRTSEnable(false);
            // QH' shows the bit the coming clock pushes out: the chain's word from before.
            if (readback_)
                read = (read << 1) | (comm_.InputHolding(readback_->input) != readback_->activeLow ? 1 : 0);
            comm_.setOutput(std::string_view(&kClockByte, 1));
        }
        if (readback_)
            readWord_ = read;
        // The pump may run any handler, a nested transfer included; a closed window or a
        // request to end the program ends the drain.
        bool pumping = true;
        do {
            if (!(pumping = panel_.pumpEvents()))
                break;
            comm_.Input();
        } while (comm_.InBufferCount() != 0);
        // A stop or a closed window latches at once, as it ends the drain.
        using Clock = std::chrono::steady_clock;
        while (pumping && Clock::now() < latchAt) {
            std::this_thread::sleep_until(std::min(latchAt, Clock::now() + std::chrono::milliseconds(1)));
            pumping = panel_.pumpEvents();
        }
    } catch (const SerialError& error) {
        throw keepingLastPattern(error);
    }
    comm_.setDTREnable(false);
}

// A transfer that failed with DTR up: closing the port would drop DTR and latch half a
// pattern, so the close is told to leave it up, if the line still answers.
SerialError RegisterDriver::keepingLastPattern(const SerialError& error)
{
    try {
        comm_.setHangupOnClose(false);
    } catch (const SerialError&) {
        return error;
    }
    return SerialError(error.number(),
                       error.text() + ". DTR is left high, so the register keeps its last complete pattern",
                       error.cause());
}
