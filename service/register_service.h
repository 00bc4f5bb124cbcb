#pragma once

#include "board/board.h"
#include "driver/register_driver.h"
#include "serial/line.h"
#include "service/disk_sync.h"
#include "service/output_times.h"
#include "service/register_state.h"
#include "service/state_file.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <string>

class SerialControl;
class RegisterDriver;
class ServicePanel;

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
// (null) until the next change. Each latched value is in the port's state file before its
// answer, written while its own transfer runs (a crash of the process loses no acknowledged
// change; one before the latch brings back the change on the wire). Its sync begins once no
// change waits, at most a second later (a power loss loses at most that second and what the
// disk takes), and as the service goes offline; a stop ends with the file on the disk. The
// syncs run on a thread of their own: a slow disk holds no latch, answer or off. Unless
// restore is off, the saved value is sent again once the port is open.
//
// Every latch keeps the board's interlocks: a change whose result would have two outputs of
// one group on is refused, except that one member turned on while another is on turns the
// others off first, then comes on once the group's dead time has passed (Board::plan). The
// dead time also holds across separate changes: the change at the head of the queue waits
// for it, and nothing overtakes it but the offs that come due meanwhile. Pulses, buttons and
// max_on_s owe an off, which is a change queued at its moment; a stop latches every off still
// owed before it ends.
class RegisterService : public QObject {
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
    };
    struct Result {
        RegisterState state;               // after the latch, or as it stands when failed
        std::optional<std::string> error;  // set when nothing was latched: offline or stopping
        // What the error is: the port or the service unavailable, a change that cannot be
        // read against the board (unknown name, output twice, bad pulse), or one that would
        // break an interlock.
        enum class Refused { Unavailable, Invalid, Interlock } refused = Refused::Unavailable;
    };
    using Done = std::function<void(const Result&)>;

    RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent = nullptr);
    ~RegisterService() override;

    // Runs the start-up. A missing port makes the service offline and waiting for it, as
    // for a replug; any other failure of the first start-up is returned, text for the user.
    std::optional<std::string> start();
    // Queues a change, or answers at once when it cannot be applied.
    void submit(const RegisterChange& change, Done done);
    RegisterState state() const;
    int bits() const { return options_.bits; }
    // Another change waits to go out right after the latch being answered.
    bool transferFollows() const { return applying_ && online_ && !queue_.empty(); }
    // Refuses what is queued, lets the transfer on the wire end, then calls done.
    void stop(std::function<void()> done);

signals:
    // After every latch and every change of online.
    void stateChanged(const RegisterState& state);

private:
    // Where a queued change comes from: a face, the start value, or the offs owed (those due,
    // or at a stop every one).
    enum class Source { Asked, Start, DueOffs, StopOffs };
    struct Queued {
        RegisterChange change;
        Done done;
        Source source = Source::Asked;
        std::vector<Pulse> pulses = {};            // to start as their outputs come on
        std::vector<Latch> latches = {};           // planned once at the head of the queue
        std::size_t sent = 0;                      // of the latches
        OutputTimes::Clock::time_point last = {};  // the latest latch sent
    };
    void startUp();
    void goOnline();
    void goOffline(const std::string& why, bool wasOnline);
    void watchDevice();
    void checkDevice();
    void watchLine();
    void checkLine();
    void deviceEvent();
    void deviceEventAfterTransfer();
    void scheduleNext();
    void applyNext();
    bool applyOne();
    std::optional<Result> resolve(RegisterChange& change, std::vector<Pulse>& pulses) const;
    bool planHead(Queued& head);
    std::optional<std::uint64_t> wantedBy(const Queued& head) const;
    void waitFor(OutputTimes::Clock::time_point due);
    void latchedOne(Queued& head, std::optional<std::uint64_t> from, OutputTimes::Clock::time_point at);
    void armOffs();
    void offsDue();
    std::uint64_t offsDueNow() const;
    bool offsAheadOf(Queued& waiting);
    bool stopOffsQueued() const;
    std::uint64_t saveable(std::uint64_t value) const;
    void refuseQueued(const std::string& why);
    void onTheWire();
    void remember();
    void write(std::uint64_t value);
    void syncSoon();
    bool syncOverdue() const;
    void syncWhenIdle();
    void syncState();
    void synced(const std::optional<std::string>& failed);
    void syncNow();
    void finishStopIfIdle();
    std::uint64_t mask() const;

    Options options_;
    Board board_;
    OutputTimes times_{board_};
    std::optional<std::uint64_t> remembered_;  // what the start value is made from
    QTimer wait_;                              // the head of the queue waits out a dead time
    QTimer offs_;                              // the next off owed
    bool dueOffsQueued_ = false;               // the offs due wait in the queue: no timer until they ran
    std::unique_ptr<SerialControl> comm_;
    std::unique_ptr<ServicePanel> panel_;
    std::unique_ptr<RegisterDriver> driver_;
    std::filesystem::path stateFile_;
    std::deque<Queued> queue_;
    std::optional<std::uint64_t> value_;
    StateFile::Writer writer_;                             // the state file, kept as values latch
    std::optional<std::uint64_t> inFile_;                  // what the state file holds
    std::optional<std::uint64_t> writeAhead_;              // the value on the wire, until it is written
    bool rememberFailing_ = false;                         // said once, until a write succeeds
    QTimer sync_;                                          // the file to the disk, once the answers are out
    DiskSync disk_;                                        // where the syncs run, off the loop
    std::chrono::steady_clock::time_point unsyncedSince_;  // the first write since the last sync
    bool online_ = false;
    bool transferring_ = false;
    bool scheduled_ = false;
    bool applying_ = false;  // the loop that runs the queue's transfers back to back
    bool stopping_ = false;
    std::function<void()> stopped_;
    std::uint64_t seq_ = 0;
    QTimer retry_;
    int watchFd_ = -1;  // inotify on the device's folder: no polling while online
    std::unique_ptr<QSocketNotifier> watchNotifier_;
    // The open line itself, for a hang-up whose node stays: gone before the line is closed.
    std::unique_ptr<QSocketNotifier> lineNotifier_;
    bool deviceEventWaits_ = false;  // seen during a transfer, looked at after it
};
