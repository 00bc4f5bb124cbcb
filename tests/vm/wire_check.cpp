// The shift register on the far end of one recorded line: reads what modem_record wrote
// for one pty and prints, at each DTR fall that follows clocks, the bits those clocks
// shifted in and whether the line was driven right while they did:
//     latch <clocks> 0x<value> ok
//     latch <clocks> 0x<value> fault: RTS moved 12 us into a byte's 87 us frame
// or, with "gaps N", how long after each stop bit's end RTS moved, over the first N latches:
//     gaps <count> min <us> median <us> max <us>
// QEMU's UARTs say their transmitter is empty at once, so the wire is modelled here: each
// byte occupies one frame from when QEMU wrote it (or from when the byte before it ended),
// the register clocks at the end of its start bit, and a line that moves while a byte is
// on the wire is a fault.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Byte {
    long long start;
    long long end;
};

class Register {
public:
    void speed(unsigned baud, int frameBits)
    {
        bitNs_ = baud ? 1000000000LL / baud : 0;
        frameNs_ = bitNs_ * frameBits;
    }

    void data(long long t, int count)
    {
        if (frameNs_ == 0) {
            fault(t, "a byte before any speed was set");
            return;
        }
        for (int i = 0; i < count; ++i) {
            const long long start = std::max(t, busyUntil_);
            busyUntil_ = start + frameNs_;
            wire_.push_back({start, busyUntil_});
        }
        byteSince_ = count > 0;
    }

    void lines(long long t, int rts, int dtr)
    {
        clockUntil(t);
        if (rts != rts_ && byteSince_ && latches_ < gapLatches_)
            gaps_.push_back(t - busyUntil_);
        byteSince_ = false;
        if (t < busyUntil_ && (rts != rts_ || dtr != dtr_)) {
            const Byte& on = !wire_.empty() && wire_.front().start <= t ? wire_.front() : lastByte_;
            char what[160];
            std::snprintf(what, sizeof what, "%s moved %lld us into a byte's %lld us frame",
                          rts != rts_ ? "RTS" : "DTR", (t - on.start) / 1000, frameNs_ / 1000);
            fault(t, what);
        }
        rts_ = rts;
        const bool fell = dtr_ && !dtr;
        dtr_ = dtr;
        if (fell)
            latch();
    }

    void countGaps(int latches) { gapLatches_ = latches; }
    void printGaps()
    {
        std::sort(gaps_.begin(), gaps_.end());
        if (gaps_.empty()) {
            std::cout << "gaps 0\n";
            return;
        }
        std::printf("gaps %zu min %.1f median %.1f max %.1f\n", gaps_.size(), gaps_.front() / 1000.0,
                    gaps_[gaps_.size() / 2] / 1000.0, gaps_.back() / 1000.0);
    }

    void finish()
    {
        clockUntil(busyUntil_ + 1);
        if (clocks_ > 0 && gapLatches_ == 0)
            std::cout << "unlatched " << clocks_ << " clocks\n";
    }

private:
    // Every byte whose start bit has ended by time t has clocked in what RTS held then.
    void clockUntil(long long t)
    {
        while (!wire_.empty() && wire_.front().start + bitNs_ <= t) {
            value_ = (value_ << 1) | static_cast<unsigned long long>(rts_);
            ++clocks_;
            lastByte_ = wire_.front();
            wire_.pop_front();
        }
        if (!wire_.empty() && wire_.front().start <= t)
            lastByte_ = wire_.front();
    }

    void latch()
    {
        if (clocks_ > 0)
            ++latches_;
        if (clocks_ > 0 && gapLatches_ == 0) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "0x%llx", value_);
            std::cout << "latch " << clocks_ << ' ' << hex << ' '
                      << (fault_.empty() ? "ok" : "fault: " + fault_) << '\n';
        }
        clocks_ = 0;
        value_ = 0;
        fault_.clear();
    }

    void fault(long long, const std::string& what)
    {
        if (fault_.empty())
            fault_ = what;
    }

    long long bitNs_ = 0;
    long long frameNs_ = 0;
    long long busyUntil_ = 0;
    std::deque<Byte> wire_;
    Byte lastByte_{0, 0};
    int rts_ = 0;
    int dtr_ = 0;
    int clocks_ = 0;
    unsigned long long value_ = 0;
    std::string fault_;
    bool byteSince_ = false;
    int latches_ = 0;
    int gapLatches_ = 0;  // 0: latches are printed, not gaps
    std::vector<long long> gaps_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "gaps")) {
        std::cerr << "usage: wire_check RECORD PTY-NUMBER [gaps LATCHES]\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "wire_check: cannot read " << argv[1] << '\n';
        return 2;
    }
    const int wanted = std::stoi(argv[2]);
    Register reg;
    if (argc == 5)
        reg.countGaps(std::stoi(argv[4]));
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream line(text);
        long long t = 0;
        int pty = -1;
        std::string kind;
        if (!(line >> t >> pty >> kind) || pty != wanted)
            continue;
        if (kind == "speed") {
            unsigned baud = 0;
            int frameBits = 10;
            line >> baud >> frameBits;
            reg.speed(baud, frameBits);
        } else if (kind == "lines") {
            int rts = 0, dtr = 0;
            line >> rts >> dtr;
            reg.lines(t, rts, dtr);
        } else if (kind == "data") {
            int count = 0;
            std::string byte;
            while (line >> byte)
                ++count;
            reg.data(t, count);
        }
    }
    reg.finish();
    if (argc == 5)
        reg.printGaps();
    return 0;
}
