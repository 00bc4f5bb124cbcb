#pragma once

#include "serial/line.h"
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
// change; one before the latch brings back the change on the wire), and on the disk once no change
// waits, at most a second later (a power loss loses at most that second), and before the
// service goes offline or stops; unless restore is off, the saved value is sent again once the
// port is open.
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
    };
    struct Result {
        RegisterState state;               // after the latch, or as it stands when failed
        std::optional<std::string> error;  // set when nothing was latched: offline or stopping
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
    // Refuses what is queued, lets the transfer on the wire end, then calls done.
    void stop(std::function<void()> done);

signals:
    // After every latch and every change of online.
    void stateChanged(const RegisterState& state);

private:
    struct Queued {
        RegisterChange change;
        Done done;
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
    void refuseQueued(const std::string& why);
    void onTheWire();
    void remember();
    void write(std::uint64_t value);
    void syncSoon();
    bool syncOverdue() const;
    void syncWhenIdle();
    void syncState();
    void finishStopIfIdle();
    std::uint64_t mask() const;

    Options options_;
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
