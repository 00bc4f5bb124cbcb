// Draws one transfer as a timing diagram (DTR, RTS, TX) from the simulated line's
// trace: the picture users wire their board from, so it must be what the code does.
#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "tests/fixtures/scripted_panel.h"
#include "tests/fixtures/sim_line.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Time = SimLine::Time;

// One row of the picture. changes must never be empty: the drawing loop in main takes the row's
// closing level from back().
struct Signal {
    const char* name;
    std::vector<SimLine::Level> changes;  // level at the window's start comes first
};

constexpr int kLeft = 70, kTop = 50, kRowHeight = 56, kSwing = 26, kRight = 20;
constexpr double kPxPerUs = 1.1;

// One decimal, a tenth of a pixel, is enough for coordinates: 92.04 becomes "92.0". snprintf cuts
// off whatever would not fit in buf.
std::string fmt(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: transfer_diagram OUT.svg\n";
        return 2;
    }
    constexpr int kPattern = 0xA5;

    // The reference is taken before the move, which leaves owned null; the line itself stays at
    // the same address, so line remains good for reading the trace.
    auto owned = std::make_unique<SimLine>();
    SimLine& line = *owned;
    SerialControl comm(std::move(owned));
    ScriptedPanel panel(line);
    RegisterDriver driver(comm, panel);
    driver.StartUp();
    driver.ComPortOut();  // the first transfer finds DTR up; draw a later one, which raises it
    // 0xA5 sets bits 0, 2, 5 and 7.
    for (int b = 0; b < 8; ++b)
        if (kPattern & (1 << b))
            driver.SetBit(static_cast<std::int16_t>(b));
    // Time counts nanoseconds, so this is 100 us, well over the 20 us margin drawn before the
    // transfer.
    line.idle(Time(100'000));
    // The trace also holds the earlier transfer, so these counts, taken before the drawn one, mark
    // where its bytes and edges begin.
    const std::size_t firstByte = line.written().size();
    const std::size_t firstEdge = line.clockEdges().size();
    const Time begin = line.now();
    driver.ComPortOut();
    const Time end = line.now();
    // Checked before the output file is opened, so a failure here leaves an existing picture
    // untouched.
    if (line.latched().back() != kPattern) {
        std::cerr << "the register did not latch the pattern\n";
        return 1;
    }

    const Time from = begin - Time(20'000), to = end + Time(20'000);
    // Nanoseconds to pixels: begin lies 20 us after from, so it lands at 70 + 20 * 1.1 = 92.
    const auto x = [&](Time t) { return kLeft + (t - from).count() / 1000.0 * kPxPerUs; };
    const double width = x(to) + kRight;
    const LineSettings& s = line.settings();
    const Time bitTime = s.bitTime();

    auto levelsIn = [&](const std::vector<SimLine::Level>& all) {
        std::vector<SimLine::Level> out{{from, false}};
        for (const auto& c : all) {
            // Changes up to the window's start fold into the first entry, the latest winning,
            // which relies on the trace being in time order. With no earlier change the level
            // starts as not asserted.
            if (c.t <= from)
                out.front().asserted = c.asserted;
            else if (c.t < to)
                out.push_back(c);
        }
        return out;
    };
    // TX idles at mark; each 0xFF is a start bit at space, one bit time long, whose end
    // clocks the register.
    std::vector<SimLine::Level> tx{{from, true}};
    const auto edges = line.clockEdges();
    for (std::size_t i = firstEdge; i < edges.size(); ++i) {
        tx.push_back({edges[i].pulseStart, false});
        tx.push_back({edges[i].t, true});
    }
    const std::vector<Signal> signals = {
        {"DTR", levelsIn(line.dtrChanges())}, {"RTS", levelsIn(line.rtsChanges())}, {"TX", tx}};

    // Three rows give 50 + 3 * 56 + 40 = 258; the last 40 hold the axis labels and the legend.
    const double height = kTop + kRowHeight * signals.size() + 40;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << fmt(width) << "\" height=\"" << fmt(height)
        << "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kLeft << "\" y=\"20\" font-size=\"14\">One transfer of 0xA5 (1010 0101) at "
        << s.text() << ": DTR frames it, RTS is the data, a start bit's end clocks it</text>\n";

    // A dashed line and the bit it clocks, at the end of each start bit.
    const double bottom = kTop + kRowHeight * signals.size() - 20;
    for (std::size_t i = firstEdge; i < edges.size(); ++i) {
        // The highest bit goes out first: the first edge is labelled b7, the eighth b0. The value
        // beside it is the RTS level recorded at that edge, not one computed from kPattern.
        const int bit = 7 - static_cast<int>(i - firstEdge);
        const double ex = x(edges[i].t);
        svg << "<line x1=\"" << fmt(ex) << "\" y1=\"" << kTop - 12 << "\" x2=\"" << fmt(ex) << "\" y2=\""
            << fmt(bottom) << "\" stroke=\"#999\" stroke-dasharray=\"3,3\"/>\n"
            << "<text x=\"" << fmt(ex + 3) << "\" y=\"" << kTop - 14 << "\" fill=\"#555\">b" << bit << "="
            << (edges[i].rts ? 1 : 0) << "</text>\n";
    }
    for (std::size_t r = 0; r < signals.size(); ++r) {
        // SVG's y grows downwards, so high is the smaller number: row 1 has high at 106 and low at
        // 132.
        const double high = kTop + kRowHeight * r, low = high + kSwing;
        svg << "<text x=\"10\" y=\"" << fmt(low - 8) << "\" font-weight=\"bold\">" << signals[r].name
            << "</text>\n<polyline fill=\"none\" stroke=\"#c00\" stroke-width=\"2\" points=\"";
        const auto& ch = signals[r].changes;
        for (std::size_t i = 0; i < ch.size(); ++i) {
            const double y = ch[i].asserted ? high : low;
            // The old level is repeated at the new time, so the polyline steps vertically instead
            // of sloping from one change to the next.
            if (i > 0)
                svg << fmt(x(ch[i].t)) << ',' << fmt(ch[i - 1].asserted ? high : low) << ' ';
            svg << fmt(x(ch[i].t)) << ',' << fmt(y) << ' ';
        }
        // Carries the last level on to the window's right edge.
        svg << fmt(x(to)) << ',' << fmt(ch.back().asserted ? high : low) << "\"/>\n";
    }
    // Time axis, every 100 us from the start of the transfer.
    const double axis = kTop + kRowHeight * signals.size();
    // Counting from begin, not from, puts 0 us where the transfer starts; the margin before it
    // gets no tick.
    for (Time t = begin; t < to; t += Time(100'000)) {
        svg << "<line x1=\"" << fmt(x(t)) << "\" y1=\"" << fmt(axis - 6) << "\" x2=\"" << fmt(x(t))
            << "\" y2=\"" << fmt(axis) << "\" stroke=\"black\"/>\n<text x=\"" << fmt(x(t) - 10) << "\" y=\""
            << fmt(axis + 14) << "\">" << (t - begin).count() / 1000 << " us</text>\n";
    }
    svg << "<text x=\"" << kLeft << "\" y=\"" << fmt(axis + 32) << "\" fill=\"#555\">"
        << "High: asserted (DTR, RTS) or mark (TX idle); " << line.written().size() - firstByte
        << " clock bytes, one bit time each " << fmt(bitTime.count() / 1000.0) << " us</text>\n"
        << "</svg>\n";

    std::ofstream out(argv[1]);
    out << svg.str();
    // A file that could not be opened leaves the stream failed, which gives status 1.
    return out ? 0 : 1;
}
