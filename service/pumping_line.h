#pragma once

#include "serial/line.h"

#include <functional>
#include <memory>
#include <utility>

// The service's line: each clock byte's wait runs the event loop before it waits out the
// rest of the byte's frame. Changes run back to back, so the answers and events of one go out
// while the next one's bits are on the wire, instead of between the two transfers.
// RTS still moves only once the byte has left: the real wait follows the pump.
class PumpingLine : public Line {
public:
    PumpingLine(std::unique_ptr<Line> line, std::function<void()> pump)
        : line_(std::move(line)), pump_(std::move(pump))
    {
    }

    void open(const std::string& device, const LineSettings& settings) override
    {
        line_->open(device, settings);
    }
    void configure(const LineSettings& settings) override { line_->configure(settings); }
    void close() noexcept override { line_->close(); }
    void setRts(bool asserted) override { line_->setRts(asserted); }
    void setDtr(bool asserted) override { line_->setDtr(asserted); }
    void setHangupOnClose(bool hangup) override { line_->setHangupOnClose(hangup); }
    void write(std::string_view bytes) override { line_->write(bytes); }
    void drain() override
    {
        pump_();
        line_->drain();
    }
    std::size_t bytesWaiting() override { return line_->bytesWaiting(); }
    std::size_t read(std::span<char> buffer) override { return line_->read(buffer); }
    int descriptor() const override { return line_->descriptor(); }
    void watchInput(ModemInput input) override { line_->watchInput(input); }
    bool inputAsserted(ModemInput input) override { return line_->inputAsserted(input); }

private:
    std::unique_ptr<Line> line_;
    std::function<void()> pump_;
};
