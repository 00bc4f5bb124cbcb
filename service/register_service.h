#pragma once

#include "board/board.h"
#include "board/sequencer.h"
#include "driver/register_driver.h"
#include "serial/line.h"
#include "service/port_link.h"
#include "service/register_state.h"
#include "service/state_keeper.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <QObject>
#include <string>

// The register served to other programs: one owner of the port, one queue of changes.
//
// Changes are applied one at a time in the order they were submitted, each in one
// transfer, never one inside another's: the drain pumps the event loop, so a change that
// arrives then is queued and started after the current transfer's latch. While changes wait,
// each transfer starts right after the latch before it; the answers and events of one go out
// in the next one's drain. Each change's callback runs after its own latch (DTR low) with the
// new state, or at once with an error when the port is offline (nothing is queued then) or
// the service is stopping.
//
// A failing line, the device leaving its folder (an adapter unplugged) or the tty hanging up
// while its node stays (an rfcomm link dropped, a pty's far end closed) makes the service
// offline, not dead: the port is closed, the start-up is tried again every second, and once
// it succeeds the last value is sent again, unless restore is off: the value is then unknown
// (null) until the next change. Each value is in the port's state file before it is latched
// (a change that cannot be saved is refused, nothing latched), so that an answer of success
// is a value a restart brings back; the file reaches the disk as StateKeeper says. Clients
// are told online once the start value has latched.
//
// The job is split: the outputs' rules and the queue (interlocks, dead times across changes,
// pulses, buttons, max_on_s, the offs owed at a stop) are the Sequencer's, which every face
// latches through; the port and its watch are PortLink's; the file is StateKeeper's. This
// class joins them and answers with the state.
class RegisterService : public QObject, private Sequencer::Port {
    Q_OBJECT
public:
    struct Options {
        std::string device;                           // port 1's device
        std::string settings;                         // "115200,N,8,1"
        int bits = 8;                                 // 1 to 64
        bool restore = true;                          // send the remembered value once the port is open
        std::filesystem::path stateFolder;            // where each port's latched value is kept
        std::function<void(const std::string&)> log;  // one line for the log, no newline
        // After each latch, before its answer: how long the transfer took (for the metrics).
        std::function<void(std::chrono::steady_clock::duration)> transferred = nullptr;
        std::optional<Board> board = std::nullopt;  // none: every bit a plain switch "Bit I"
        // How the state file reaches the disk, on a thread of its own; none: StateFile::syncToDisk.
        DiskSync::Run syncToDisk = nullptr;
        // Readback hook: the wire back from the chain's last QH', watched at each start-up,
        // and after each transfer the word it read (the chain's word before) with the word
        // latched, for a confirmer beside the service.
        std::optional<ReadbackLine> readback = std::nullopt;
        std::function<void(std::uint64_t readBack, std::uint64_t latched)> readBack = nullptr;
        // What the chain's answers say, for the state; none without a wire back.
        std::function<Confirmer::State()> confirmation = nullptr;
    };
    struct Result {
        RegisterState state;  // after the latch, or as it stands when refused
        // Latched, or refused with why and its kind: the port, the service or the state file
        // unavailable, a change that cannot be read against the board (unknown name, output
        // twice, bad pulse), or one that would break an interlock.
        Sequencer::Outcome latched;
        using Refused = Sequencer::Refused;
    };
    using Done = std::function<void(const Result&)>;

    RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent = nullptr);
    ~RegisterService() override;

    // Runs the start-up. A missing port makes the service offline and waiting for it, as
    // for a replug; any other failure of the first start-up is returned, text for the user.
    Expected<void> start();
    // Queues a change, or answers at once when it cannot be applied.
    void submit(const RegisterChange& change, Done done);
    RegisterState state() const;
    int bits() const { return options_.bits; }
    // Another change waits to go out right after the latch being answered.
    bool transferFollows() const { return sequencer_.transferFollows(); }
    // Refuses what is queued, lets the transfer on the wire end, then calls done.
    void stop(std::function<void()> done);
    // The config file read again: names, interlocks and pulses change at once; the width stays.
    void rebind(Board board);
    const Board& board() const { return sequencer_.board(); }

signals:
    // After every latch and every change of online.
    void stateChanged(const RegisterState& state);

private:
    Sent latch(std::uint64_t value, std::uint64_t save, bool asked,
               Sequencer::Clock::time_point latchAt) override;
    void latched(Sequencer::Clock::duration took, const std::string& by, const std::string& byLog,
                 bool last) override;
    std::string unavailable(bool stopping) const override;
    void portFailed() override;
    void settled() override;

    void goOnline();
    void goOffline(const std::string& why, bool wasOnline);
    void onTheWire();
    std::uint64_t mask() const;

    Options options_;
    Sequencer sequencer_;
    std::optional<std::uint64_t> remembered_;  // what the start value is made from
    PortLink link_;                            // the port: start-up, transfers, the watch and the retry
    StateKeeper keeper_;                       // the state file, kept as values latch
    bool online_ = false;                      // the port is open
    bool announced_ = false;                   // online as clients see it: after the start value's latch
    bool stopping_ = false;
    std::string lastBy_;  // who asked for the last change that latched
    std::uint64_t seq_ = 0;
    std::string failedWith_;   // what the port failed with in the last transfer
    bool wroteAhead_ = false;  // the transfer on the wire has written the next change's value
};
