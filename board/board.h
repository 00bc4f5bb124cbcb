#pragma once

#include "board/config.h"
#include "serial/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// One bit's output as every face sees it: as the file gives it, or a plain switch "Bit I".
using Output = OutputConfig;

struct Interlock {
    std::string name;
    std::vector<int> bits;
    std::uint32_t deadTimeMs = 0;
    std::uint64_t members = 0;  // the bits as a mask
};

// An entry of the state's "outputs"; on is empty while the register's value is unknown.
struct OutputState {
    int bit;
    std::string name;
    OutputKind kind;
    std::optional<bool> on;
};

// An output as a request names it: by name (or a bit number as text), or by bit number.
using OutputRef = std::variant<std::string, std::int64_t>;

// A change in outputs' terms. A pulse without a length is a button's own pulse_ms.
struct OutputsChange {
    std::vector<OutputRef> on, off;
    std::vector<std::pair<OutputRef, std::optional<std::int64_t>>> pulse;
    std::vector<OutputRef> toggle = {};
};

// A pulse's on goes out with the change; its off is due ms later.
struct Pulse {
    int bit;
    std::uint32_t ms;
};

// The same change as raw bits to set and clear (active levels applied), and the pulses it starts.
struct BitsChange {
    std::uint64_t set = 0, clear = 0, toggle = 0;
    std::vector<Pulse> pulses;
};

// One transfer of a planned change, latched waitMs after the one before it.
struct Latch {
    std::uint64_t value;
    std::uint32_t waitMs;
    bool operator==(const Latch&) const = default;
};

struct StartValue {
    std::optional<std::uint64_t> value;  // empty: send nothing, the value stays unknown
    std::vector<std::string> notes;      // what was changed from the remembered value, and why
};

// The outputs of a register: names, kinds, active levels and interlocks from a config file,
// or without one, every bit a plain switch "Bit I". Values are always the raw bits.
class Board {
public:
    explicit Board(int bits = 8);
    explicit Board(const BoardConfig& config);

    bool configured() const { return configured_; }
    int bits() const { return static_cast<int>(outputs_.size()); }
    const std::string& name() const { return name_; }  // empty when the file names none
    const std::vector<Output>& outputs() const { return outputs_; }
    const Output& output(int bit) const { return outputs_.at(bit); }
    const std::vector<Interlock>& interlocks() const { return interlocks_; }
    std::uint64_t buttons() const { return buttons_; }      // the bits of kind = "button"
    std::uint64_t activeLow() const { return activeLow_; }  // the bits that are on at 0

    bool isOn(std::uint64_t value, int bit) const { return (onMask(value) >> bit) & 1; }
    std::uint64_t onMask(std::uint64_t value) const { return (value ^ activeLow_) & all_; }
    std::uint64_t valueOf(std::uint64_t onMask) const { return (onMask ^ activeLow_) & all_; }
    // The value with these outputs (bits of the on mask) off, each at its own level.
    std::uint64_t withOff(std::uint64_t value, std::uint64_t outputs) const
    {
        return valueOf(onMask(value) & ~outputs);
    }
    std::vector<OutputState> states(std::optional<std::uint64_t> value) const;

    // The bit of the output a request names, or why there is none.
    Expected<int> resolve(std::string_view reference) const;
    Expected<int> resolve(const char* reference) const { return resolve(std::string_view(reference)); }
    Expected<int> resolve(std::int64_t bit) const;
    Expected<int> resolve(const OutputRef& reference) const;

    // A change in outputs' terms as raw bits. Every output may be named once in it. An on of a
    // button is its pulse; a pulse needs a length unless the output is a button.
    Expected<BitsChange> change(const OutputsChange& change) const;

    // Nothing when the value breaks no interlock, else the words of the refusal.
    Expected<void> check(std::uint64_t value) const;
    // The latches that take the register from current (unknown: empty) to wanted without
    // breaking an interlock, or the refusal.
    Expected<std::vector<Latch>> plan(std::optional<std::uint64_t> current, std::uint64_t wanted) const;

    // What to latch once the port is open, from what was remembered; restore false is
    // --no-restore. What the register holds at start is unknown (the last value after a
    // restart, anything after a power cut): the start goes out through plan(nullopt, value).
    StartValue startValue(std::optional<std::uint64_t> remembered, bool restore) const;
    // What to remember of a latched value: buttons and the outputs in pulsing (a running
    // pulse) count as off, so that none of them comes back on at the next start.
    std::uint64_t valueToSave(std::uint64_t value, std::uint64_t pulsing = 0) const;

private:
    std::string names(std::uint64_t bits) const;  // "Up and Down", "A, B and C"
    Expected<void> takeInto(const OutputRef& reference, std::uint64_t& named) const;

    bool configured_ = false;
    std::string name_;
    std::vector<Output> outputs_;
    std::vector<Interlock> interlocks_;
    std::uint64_t activeLow_ = 0, buttons_ = 0, all_ = 0;
};
