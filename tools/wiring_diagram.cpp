// Draws the board's wiring: a PC's serial port through an inverting level shifter to two
// daisy-chained 74HC595s, and a USB adapter with TTL-level pins wired straight, each with
// the last register's QH' wired back to CTS. The levels written on the wires come from the
// inversions drawn, checked against the simulated board.
#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "tests/fixtures/scripted_panel.h"
#include "tests/fixtures/sim_line.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Inversions between the serial line and the register: the shifter's receivers (or the
// adapter's active-low pins) invert every line, and the data line passes one more gate.
constexpr int kShifter = 1, kDataGate = 1;
constexpr int kDataInversions = kShifter + kDataGate, kClockInversions = kShifter,
              kLatchInversions = kShifter;
// The wire back passes a gate of the same 74HC04 and the shifter's driver (or the adapter's
// active-low CTS# pin): CTS is asserted while QH' is high, so [readback] needs no active.
constexpr int kReadbackGate = 1, kReadbackInversions = kReadbackGate + kShifter;

// A line's level after some inversions, given its level on the RS-232 side (high: +V,
// an asserted control line or a space).
bool after(bool rs232High, int inversions)
{
    return rs232High != (inversions % 2 == 1);
}

// The register shifts in SER at SRCLK's rise and latches at RCLK's rise; the simulated board
// shifts in RTS's asserted state at a start bit's end and latches at DTR's fall. The
// picture must turn the one into the other.
bool agreesWithSimulatedBoard()
{
    constexpr int kPattern = 0xA5;
    // The chain's QH' as CTS shows it after the inversions drawn; read with active high
    // unless they are odd.
    const bool inverted = kReadbackInversions % 2 == 1;
    auto owned = std::make_unique<SimLine>(
        SimLine::Options{.chain = ChainModel::Options{}, .chainInverted = inverted});
    SimLine& line = *owned;
    SerialControl comm(std::move(owned));
    ScriptedPanel panel(line);
    RegisterDriver driver(comm, panel);
    driver.setReadback(ReadbackLine{ModemInput::Cts, inverted});
    driver.StartUp();
    driver.sendValue(kPattern, 8);
    driver.sendValue(kPattern, 8);
    if (inverted || driver.readWord() != kPattern)
        return false;
    const auto edges = line.clockEdges();
    if (edges.size() != 16 || line.latched().back() != kPattern)
        return false;
    for (int i = 0; i < 8; ++i)
        if (after(edges[i].rts, kDataInversions) != static_cast<bool>(kPattern & (0x80 >> i)))
            return false;
    const bool clockRisesAtStartBitEnd = !after(true, kClockInversions) && after(false, kClockInversions);
    const bool latchRisesAtDtrFall = !after(true, kLatchInversions) && after(false, kLatchInversions);
    return clockRisesAtStartBitEnd && latchRisesAtDtrFall;
}

std::string ttl(bool high)
{
    return high ? "high" : "low";
}

std::string rs232(bool high)
{
    return high ? "+V" : "\u2212V";
}

class Svg {
public:
    void text(int x, int y, const std::string& s, const std::string& attrs = "")
    {
        out_ << "<text x=\"" << x << "\" y=\"" << y << '"' << (attrs.empty() ? "" : " ") << attrs << '>' << s
             << "</text>\n";
    }
    void note(int x, int y, const std::string& s, const std::string& attrs = "", int size = 11)
    {
        text(x, y, s,
             "font-size=\"" + std::to_string(size) + "\" fill=\"#555\"" + (attrs.empty() ? "" : " " + attrs));
    }
    void wire(std::initializer_list<std::pair<int, int>> points)
    {
        out_ << "<polyline fill=\"none\" stroke=\"#06c\" stroke-width=\"1.5\" points=\"";
        const char* sep = "";
        for (const auto& [x, y] : points) {
            out_ << sep << x << ',' << y;
            sep = " ";
        }
        out_ << "\"/>\n";
    }
    void dot(int x, int y)
    {
        out_ << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"3\" fill=\"#06c\"/>\n";
    }
    void box(int x, int y, int w, int h)
    {
        out_ << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
             << "\" fill=\"#f6f6f6\" stroke=\"black\" stroke-width=\"1.5\"/>\n";
    }
    void rule(int x1, int y, int x2)
    {
        out_ << "<line x1=\"" << x1 << "\" y1=\"" << y << "\" x2=\"" << x2 << "\" y2=\"" << y
             << "\" stroke=\"#bbb\"/>\n";
    }
    // An inverting buffer pointing right, its input at x: 20 wide, then the bubble.
    void inverter(int x, int y)
    {
        out_ << "<polygon points=\"" << x << ',' << y - 10 << ' ' << x << ',' << y + 10 << ' ' << x + 20
             << ',' << y << "\" fill=\"white\" stroke=\"black\" stroke-width=\"1.5\"/>\n"
             << "<circle cx=\"" << x + 24 << "\" cy=\"" << y << "\" r=\"4\" fill=\"white\" stroke=\"black\""
             << " stroke-width=\"1.5\"/>\n";
    }
    // The same pointing left, its input at x.
    void inverterLeft(int x, int y)
    {
        out_ << "<polygon points=\"" << x << ',' << y - 10 << ' ' << x << ',' << y + 10 << ' ' << x - 20
             << ',' << y << "\" fill=\"white\" stroke=\"black\" stroke-width=\"1.5\"/>\n"
             << "<circle cx=\"" << x - 24 << "\" cy=\"" << y << "\" r=\"4\" fill=\"white\" stroke=\"black\""
             << " stroke-width=\"1.5\"/>\n";
    }
    // A ground symbol hanging from (x, y).
    void ground(int x, int y)
    {
        wire({{x, y}, {x, y + 10}});
        for (int i = 0; i < 3; ++i)
            out_ << "<line x1=\"" << x - 9 + 3 * i << "\" y1=\"" << y + 10 + 4 * i << "\" x2=\""
                 << x + 9 - 3 * i << "\" y2=\"" << y + 10 + 4 * i
                 << "\" stroke=\"black\" stroke-width=\"1.5\"/>\n";
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Columns shared by both panels, so that the adapter's wires line up with the port's.
constexpr int kPortX = 20, kPortW = 120, kShifterX = 250, kShifterW = 110, kGateX = 470;
constexpr int kClockBusX = 600, kLatchBusX = 584, kRegX = 660, kRegW = 120, kPitch = 40;
constexpr int kPin = 20;  // a pin's stub outside a box

// A pin on a box's left side: the stub, its number above it, its name inside.
void leftPin(Svg& svg, int y, const std::string& name, int number)
{
    svg.wire({{kRegX - kPin, y}, {kRegX, y}});
    svg.text(kRegX - kPin / 2, y - 4, std::to_string(number), "font-size=\"10\" text-anchor=\"middle\"");
    svg.text(kRegX + 6, y + 4, name);
}

// A 74HC595 at top y: SER, SRCLK, RCLK at the pitch of the incoming wires, /SRCLR and /OE
// tied off, QA..QH and QH' on the right. Returns QH' pin's height.
int shiftRegister(Svg& svg, int y, const std::string& title, int firstBit)
{
    constexpr int kHeight = 196;
    svg.text(kRegX, y - 8, title, "font-weight=\"bold\"");
    svg.box(kRegX, y, kRegW, kHeight);
    leftPin(svg, y + 25, "SER", 14);
    leftPin(svg, y + 25 + kPitch, "SRCLK", 11);
    leftPin(svg, y + 25 + 2 * kPitch, "RCLK", 12);
    leftPin(svg, y + 145, "/SRCLR", 10);
    svg.note(kRegX - kPin - 4, y + 149, "VCC", "text-anchor=\"end\"");
    leftPin(svg, y + 173, "/OE", 13);
    svg.note(kRegX - kPin - 4, y + 177, "GND", "text-anchor=\"end\"");
    constexpr int kOutPins[] = {15, 1, 2, 3, 4, 5, 6, 7};
    const int right = kRegX + kRegW;
    for (int i = 0; i < 9; ++i) {
        const int py = y + 21 + 19 * i;
        svg.wire({{right, py}, {right + kPin, py}});
        svg.text(right + kPin / 2, py - 4, std::to_string(i < 8 ? kOutPins[i] : 9),
                 "font-size=\"10\" text-anchor=\"middle\"");
        svg.text(right - 6, py + 4, i < 8 ? std::string("Q") + static_cast<char>('A' + i) : "QH'",
                 "text-anchor=\"end\"");
        if (i < 8)
            svg.note(right + kPin + 5, py + 4, "bit " + std::to_string(firstBit + i));
    }
    return y + 21 + 19 * 8;
}

// The connector or adapter on the left, one pin a row: name and, where fixed, number.
void source(Svg& svg, int y, int rows, const std::string& title, const std::string& subtitle)
{
    svg.text(kPortX, y - 22, title, "font-weight=\"bold\"");
    svg.note(kPortX, y - 8, subtitle);
    svg.box(kPortX, y, kPortW, 25 + kPitch * (rows - 1) + 15);
}

void sourcePin(Svg& svg, int y, const std::string& label)
{
    svg.text(kPortX + kPortW - 6, y + 4, label, "text-anchor=\"end\"");
}

// The three lines from the left edge of the wiring (x0) to the first register: data through
// the gate, the clock and the latch onto their buses. Levels are written after x0.
void toRegister(Svg& svg, int x0, int top, bool bused)
{
    const int data = top + 25, clock = data + kPitch, latch = clock + kPitch;
    svg.wire({{x0, data}, {kGateX, data}});
    svg.note(x0 + 8, data - 6, ttl(after(true, kShifter)) + " for a 1");
    svg.inverter(kGateX, data);
    svg.note(kGateX + 12, data - 16, "74HC04", "text-anchor=\"middle\"");
    svg.text(kGateX - 8, data - 4, "1", "font-size=\"10\"");
    svg.text(kGateX + 30, data - 4, "2", "font-size=\"10\"");
    svg.wire({{kGateX + 28, data}, {kRegX - kPin, data}});
    svg.note(kGateX + 46, data - 6, ttl(after(true, kDataInversions)) + " for a 1");
    svg.wire({{x0, clock}, {kRegX - kPin, clock}});
    svg.note(x0 + 8, clock - 6,
             "idle " + ttl(after(false, kClockInversions)) + "; a " + ttl(after(true, kClockInversions)) +
                 " pulse, its end clocks");
    svg.wire({{x0, latch}, {kRegX - kPin, latch}});
    svg.note(x0 + 8, latch - 6, ttl(after(true, kLatchInversions)) + " in a transfer; its end latches");
    if (bused) {
        svg.dot(kClockBusX, clock);
        svg.dot(kLatchBusX, latch);
    }
}

// The wire back at height y, from x1 (the shifter's TTL side or the adapter's pin) through
// the gate to x2, with its levels.
void fromRegister(Svg& svg, int x1, int y, int x2)
{
    svg.wire({{x1, y}, {kGateX - 28, y}});
    svg.note(x1 + 8, y - 6, ttl(!after(false, kReadbackGate)) + " for a 1");
    svg.inverterLeft(kGateX, y);
    svg.text(kGateX + 4, y - 4, "3", "font-size=\"10\"");
    svg.text(kGateX - 34, y - 4, "4", "font-size=\"10\"");
    svg.wire({{kGateX, y}, {x2, y}});
    svg.note(kGateX + 20, y - 6, "QH' high for a 1");
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: wiring_diagram OUT.svg\n";
        return 2;
    }
    if (!agreesWithSimulatedBoard()) {
        std::cerr << "the wiring drawn does not give the register what the simulated board holds\n";
        return 1;
    }
    constexpr int kWidth = 900;
    Svg svg;
    svg.text(kPortX, 26,
             "Wiring the board: RTS to SER, TX to SRCLK, DTR to RCLK of a 74HC595; QH' back to CTS",
             "font-size=\"15\" font-weight=\"bold\"");

    // Panel 1: the PC's port through the level shifter; a second register chained on.
    const int top = 110, data = top + 25, clock = data + kPitch, latch = clock + kPitch;
    const int back = latch + kPitch, ground = back + kPitch;
    svg.text(kPortX, 54, "1. A PC's serial port (RS-232 levels, \u00b13 to \u00b115 V)",
             "font-size=\"13\" font-weight=\"bold\" fill=\"#333\"");
    source(svg, top, 5, "DB-9 on the PC", "pin numbers as on its plug");
    const std::pair<const char*, int> pins[] = {{"RTS 7", data}, {"TXD 3", clock}, {"DTR 4", latch}};
    const int shifterTop = top, shifterH = 25 + 3 * kPitch + 25;
    svg.text(kShifterX, shifterTop - 22, "Level shifter", "font-weight=\"bold\"");
    svg.note(kShifterX, shifterTop - 8, "RS-232 \u2192 TTL, inverting");
    svg.box(kShifterX, shifterTop, kShifterW, shifterH);
    int receiver = 1;
    for (const auto& [label, y] : pins) {
        sourcePin(svg, y, label);
        svg.wire({{kPortX + kPortW, y}, {kShifterX + 40, y}});
        svg.inverter(kShifterX + 40, y);
        svg.text(kShifterX + 8, y - 6, "R" + std::to_string(receiver++), "font-size=\"10\"");
        svg.wire({{kShifterX + 68, y}, {kShifterX + kShifterW, y}});
    }
    svg.note(kPortX + kPortW + 6, data - 6, rs232(true) + " for a 1");
    svg.note(kPortX + kPortW + 6, clock - 6, "idle " + rs232(false));
    svg.note(kPortX + kPortW + 6, latch - 6, rs232(true) + " in a transfer");
    // The wire back: the shifter's driver, pointing to the port.
    sourcePin(svg, back, "CTS 8");
    svg.wire({{kPortX + kPortW, back}, {kShifterX + 40, back}});
    svg.inverterLeft(kShifterX + 68, back);
    svg.text(kShifterX + 8, back - 6, "T1", "font-size=\"10\"");
    svg.wire({{kShifterX + 68, back}, {kShifterX + kShifterW, back}});
    svg.note(kPortX + kPortW + 6, back - 6, rs232(!after(false, kReadbackInversions)) + " for a 1");
    fromRegister(svg, kShifterX + kShifterW, back, 560);
    svg.note(kShifterX, shifterTop + shifterH + 14, "A MAX232 (5 V) or MAX3232 (3.3 V) has two");
    svg.note(kShifterX, shifterTop + shifterH + 28, "receivers and two drivers: take two, or a MAX3243");
    sourcePin(svg, ground, "GND 5");
    svg.wire({{kPortX + kPortW, ground}, {kPortX + kPortW + 40, ground}});
    svg.ground(kPortX + kPortW + 40, ground);
    svg.note(kPortX + kPortW + 8, ground + 38, "the board's GND");
    toRegister(svg, kShifterX + kShifterW, top, true);

    const int first = shiftRegister(svg, top, "74HC595, the first", 0);
    const int top2 = top + 270;
    shiftRegister(svg, top2, "74HC595, the second (--bits 16)", 8);
    // QH' of the first into SER of the second; both share the clock and the latch.
    const int gap = top + 196 + 37;
    svg.wire({{kRegX + kRegW + kPin, first},
              {kRegX + kRegW + 70, first},
              {kRegX + kRegW + 70, gap},
              {kRegX - 30, gap},
              {kRegX - 30, top2 + 25},
              {kRegX - kPin, top2 + 25}});
    svg.note(kRegX, gap - 6, "QH' (9) \u2192 SER (14) of the next");
    svg.wire({{kClockBusX, clock}, {kClockBusX, top2 + 25 + kPitch}, {kRegX - kPin, top2 + 25 + kPitch}});
    svg.wire(
        {{kLatchBusX, latch}, {kLatchBusX, top2 + 25 + 2 * kPitch}, {kRegX - kPin, top2 + 25 + 2 * kPitch}});
    // QH' of the last register back to the gate.
    const int last = top2 + 21 + 19 * 8, under = top2 + 196 + 20;
    svg.wire({{560, back},
              {560, under},
              {kRegX + kRegW + 60, under},
              {kRegX + kRegW + 60, last},
              {kRegX + kRegW + kPin, last}});
    svg.note(570, under + 16, "QH' (9) of the last register, back to CTS");

    // What the picture leaves out, in the free corner.
    int ny = ground + 72;
    for (const char* line : {"Power: VCC from the board's supply (5 V, or 3.3 V with a MAX3232),",
                             "100 nF from VCC to GND at each chip; all grounds joined.",
                             "A dot joins wires; wires crossing without one do not touch.",
                             "The first register holds bits 0 to 7, the second 8 to 15.",
                             "Without the gate on the wire back: [readback] active = \"low\"."})
        svg.note(kPortX, ny += 16, line, "", 12);

    // Panel 2: a USB adapter whose pins are already logic levels.
    const int p2 = top2 + 196 + 50;
    svg.rule(kPortX, p2, kWidth - 20);
    svg.text(kPortX, p2 + 26,
             "2. Or a USB adapter with TTL-level pins (FTDI, CH340; 5 V or 3.3 V logic, as the board)",
             "font-size=\"13\" font-weight=\"bold\" fill=\"#333\"");
    const int top3 = p2 + 80, data3 = top3 + 25;
    source(svg, top3, 6, "USB-serial adapter", "no level shifter: wired straight");
    const std::pair<const char*, int> pins3[] = {
        {"RTS#", data3}, {"TXD", data3 + kPitch}, {"DTR#", data3 + 2 * kPitch}};
    for (const auto& [label, y] : pins3) {
        sourcePin(svg, y, label);
        svg.wire({{kPortX + kPortW, y}, {kPortX + kPortW + 10, y}});
    }
    toRegister(svg, kPortX + kPortW + 10, top3, false);
    const int back3 = data3 + 3 * kPitch, ground3 = back3 + kPitch, vcc3 = ground3 + kPitch;
    sourcePin(svg, back3, "CTS#");
    fromRegister(svg, kPortX + kPortW, back3, kRegX - kPin);
    svg.note(kRegX - kPin + 4, back3 + 4, "from QH' (9) of the last register");
    sourcePin(svg, ground3, "GND");
    svg.wire({{kPortX + kPortW, ground3}, {kPortX + kPortW + 40, ground3}});
    svg.ground(kPortX + kPortW + 40, ground3);
    svg.note(kPortX + kPortW + 54, ground3 + 22, "the board's GND");
    sourcePin(svg, vcc3, "VCC");
    svg.wire({{kPortX + kPortW, vcc3}, {kPortX + kPortW + 110, vcc3}});
    svg.note(kPortX + kPortW + 116, vcc3 + 4, "VCC of the logic only, never for relays");
    svg.text(kRegX, top3 - 8, "74HC595, the first", "font-weight=\"bold\"");
    svg.box(kRegX, top3, kRegW, 25 + 2 * kPitch + 25);
    leftPin(svg, data3, "SER", 14);
    leftPin(svg, data3 + kPitch, "SRCLK", 11);
    leftPin(svg, data3 + 2 * kPitch, "RCLK", 12);
    svg.note(kRegX + kRegW + 8, data3 + 4, "the rest as in 1:");
    svg.note(kRegX + kRegW + 8, data3 + 20, "/SRCLR, /OE, the");
    svg.note(kRegX + kRegW + 8, data3 + 36, "outputs, a second");
    svg.note(kRegX + kRegW + 8, data3 + 52, "register");

    const int height = vcc3 + 40;
    std::ofstream out(argv[1]);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << svg.str() << "</svg>\n";
    return out ? 0 : 1;
}
