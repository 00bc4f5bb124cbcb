#pragma once

#include "service/register_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the service has done, for Prometheus: counters kept here as things happen, and the
// register's own state read at each scrape, rendered in the text exposition format 0.0.4.
// Outputs are told in the board's terms (the state's names, on after each output's active
// level), the raw bits in a gauge of their own.
// Everything runs on the event thread that owns the line, so nothing here is locked.
class Metrics {
public:
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
    // Transfers take 1 ms (115200 baud) to 100 ms (slow lines, a busy event loop).
    static constexpr std::array<double, 7> kBuckets{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1};

    // An answer queued with this HTTP status, whatever the route.
    void countAnswer(unsigned status);
    // One transfer that latched, and how long it took from DTR raised to its latch.
    void recordTransfer(std::chrono::steady_clock::duration took);
    // The broker's connection; the gauge is shown only once this has been told.
    void setMqttConnected(bool connected);

    std::string render(const RegisterState& state) const;

private:
    void renderOutputs(std::string& out, const RegisterState& state) const;
    void renderReadback(std::string& out, const RegisterState& state) const;
    void renderTransfers(std::string& out) const;
    void renderAnswers(std::string& out) const;

    std::map<unsigned, std::uint64_t> answers_;              // by status, in order for a steady text
    std::array<std::uint64_t, kBuckets.size()> inBucket_{};  // each transfer in its lowest bucket only
    std::uint64_t transfers_ = 0;
    double transferSeconds_ = 0;
    std::optional<bool> mqttConnected_;
};

// A label's value as the format quotes it: backslash, double quote and newline escaped.
std::string escapeLabelValue(const std::string& value);
