#include "driver/chain_probe.h"

#include <string>
#include <string_view>

namespace {

class Shifter {
public:
    Shifter(SerialControl& comm, const ReadbackLine& line) : comm_(comm), line_(line) {}

    // One clock of a data bit, and the level the wire back showed just before it.
    bool clock(bool data)
    {
        comm_.setRTSEnable(data);
        const bool seen = comm_.InputHolding(line_.input) != line_.activeLow;
        comm_.setOutput(std::string_view(&RegisterDriver::kClockByte, 1));
        return seen;
    }
    bool look() { return comm_.InputHolding(line_.input) != line_.activeLow; }

private:
    SerialControl& comm_;
    ReadbackLine line_;
};

}  // namespace

std::string chainText(int bits)
{
    if (bits % 8 != 0)
        return std::to_string(bits) + " bits, not whole 8-bit registers";
    const int registers = bits / 8;
    return std::to_string(registers) + (registers == 1 ? " register (" : " registers (") +
           std::to_string(bits) + " bits)";
}

Expected<ChainFound> detectChain(SerialControl& comm, const ReadbackLine& line, int maxBits)
{
    const std::string input(inputName(line.input));
    Shifter shifter(comm, line);
    comm.setDTREnable(true);
    // Nothing here latches: the close leaves DTR up too.
    comm.setHangupOnClose(false);
    // Cleared, reading out what it held: the first bits out are its word, top bit first.
    std::uint64_t out = 0;
    for (int i = 0; i < maxBits; ++i)
        out = (out << 1) | (shifter.clock(false) ? 1 : 0);
    if (shifter.look())
        return unexpected(input + " stays asserted after " + std::to_string(maxBits) +
                          " clocks of 0: the wire from the last register's QH' is cut or not on " + input +
                          " (an open input reads asserted), or the wire back inverts and the config lacks "
                          "active = \"low\"");
    shifter.clock(true);
    int bits = 0;
    for (int k = 1; k <= maxBits && bits == 0; ++k) {
        if (shifter.look())
            bits = k;
        else if (k < maxBits)
            shifter.clock(false);
    }
    if (bits == 0)
        return unexpected("no marker came back on " + input + " within " + std::to_string(maxBits) +
                          " clocks: the register does not answer: check its power and the QH' wire");
    // The marker moves on with the next clock; a line that stays up did not carry it.
    if (shifter.clock(false) && shifter.look())
        return unexpected(input + " rose after " + std::to_string(bits) +
                          " clocks and stayed up: not a chain's answer; check the QH' wire");
    const std::uint64_t held = bits >= 64 ? out : out >> (maxBits - bits);
    for (int b = bits - 1; b >= 0; --b)
        shifter.clock(((held >> b) & 1) != 0);
    return ChainFound{bits, held};
}
