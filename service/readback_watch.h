#pragma once

#include "driver/confirmer.h"

#include <cstdint>
#include <functional>
#include <string>

// The service's side of the chain's answers: a confirmer fed after each transfer, a log
// line each time what it says changes, and its state for the faces to show. What the
// register holds is forgotten while the port is away: a board powered off meanwhile holds
// nothing of what was latched.
class ReadbackWatch {
public:
    using Log = std::function<void(const std::string&)>;
    ReadbackWatch(int bits, Log log);

    void transferred(std::uint64_t readBack, std::uint64_t latched);
    void online(bool online);
    const Confirmer::State& state() const { return confirmer_.state(); }

private:
    Confirmer confirmer_;
    Log log_;
    std::string told_;  // the problem last logged, so that each is said once
};
