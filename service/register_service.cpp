#include "service/register_service.h"

#include "driver/register_driver.h"
#include "driver/value_text.h"
#include "serial/serial_error.h"
#include "service/state_file.h"

#include <cstdlib>
#include <QCoreApplication>

namespace {

std::string describe(const std::exception& error)
{
    if (const auto* serial = dynamic_cast<const SerialError*>(&error))
        return serial->line();
    return SerialError(51, std::string("Internal error: ") + error.what()).line();
}

}  // namespace

RegisterService::RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      sequencer_(options_.board ? *options_.board : Board(options_.bits), *this,
                 [this](const std::string& line) { options_.log(line); }),
      link_(
          std::move(line), options_.device, options_.settings, [this] { onTheWire(); },
          [this](const std::string& l) { options_.log(l); }),
      keeper_(StateFile::forPort(options_.stateFolder, options_.device), options_.device, options_.bits,
              options_.syncToDisk,
              {[this]() -> std::optional<std::uint64_t> {
                   const auto value = sequencer_.value();
                   return value ? std::optional(sequencer_.saveable(*value)) : std::nullopt;
               },
               [this] { return link_.transferring() || sequencer_.transferring(); },
               [this] { return sequencer_.transferFollows(); },
               [this](const std::string& l) { options_.log(l); }, [this] { emit stateChanged(state()); }})
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    link_.driver().setReadback(options_.readback);  // readback hook: off unless the config has [readback]
    sequencer_.setConfirming(options_.readback.has_value());
    connect(&link_, &PortLink::lost, this, [this](const std::string& why) { goOffline(why, true); });
    connect(&link_, &PortLink::back, this, &RegisterService::goOnline);
}

RegisterService::~RegisterService()
{
    keeper_.syncNow();
}

std::uint64_t RegisterService::mask() const
{
    return registerMask(options_.bits);
}

RegisterState RegisterService::state() const
{
    const Board& board = sequencer_.board();
    const std::optional<std::uint64_t> value = sequencer_.value();
    RegisterState state{options_.device, options_.bits, value, announced_, seq_, board.name(), {}};
    state.saved = keeper_.saved();
    state.by = lastBy_;
    state.speed = static_cast<unsigned>(std::strtoul(options_.settings.c_str(), nullptr, 10));
    if (options_.confirmation)
        state.readback = options_.confirmation();
    const auto now = OutputTimes::Clock::now();
    for (OutputState& output : board.states(value)) {
        const int bit = output.bit;
        state.outputs.push_back({std::move(output), sequencer_.times().offInMs(bit, now)});
    }
    describeBoard(state, board);
    return state;
}

Expected<void> RegisterService::start()
{
    if (options_.restore) {
        const Expected<std::optional<std::uint64_t>> loaded = keeper_.load();
        remembered_ = loaded ? *loaded : std::nullopt;
        sequencer_.assume(remembered_);
        if (!loaded)
            options_.log("the remembered value is not used, nothing counts as latched yet: " +
                         loaded.error());
    } else {
        keeper_.prepare();
    }
    try {
        link_.startUp();
    } catch (const SerialError& error) {
        if (error.cause() != SerialError::Cause::Missing)
            return unexpected(error.line());
        goOffline(error.line(), false);
        return {};
    } catch (const std::exception& error) {
        return unexpected(describe(error));
    }
    goOnline();
    return {};
}

void RegisterService::goOnline()
{
    online_ = true;
    link_.watch();
    options_.log("online: " + options_.device + " is open");
    // What the register held before is lost with its power or its cable: send the start value
    // (the remembered one, or each output's power_on), or, with none, know nothing of it until
    // the next change. It goes out planned from an unknown register: interlocks broken before
    // are broken first, then the dead time waited out.
    const StartValue start = sequencer_.board().startValue(remembered_, options_.restore);
    for (const std::string& note : start.notes)
        options_.log("the start value: " + note);
    // Clients are told online once the start value has latched: what they see then is on the wire.
    sequencer_.goOnline(start.value, [this](const Sequencer::Outcome&) {
        if (!online_ || announced_)
            return;
        announced_ = true;
        emit stateChanged(state());
    });
}

void RegisterService::goOffline(const std::string& why, bool wasOnline)
{
    link_.close();
    keeper_.syncState();
    // The register's power may go with the port: the offs owed are void, and what comes back
    // is made from what was saved, pulses off.
    if (const auto value = sequencer_.value())
        remembered_ = sequencer_.saveable(*value);
    wasOnline = wasOnline || online_;
    online_ = false;
    announced_ = false;
    options_.log("offline: " + why + "; trying " + options_.device + " again every second");
    sequencer_.goOffline(unavailable(false));
    if (wasOnline)
        emit stateChanged(state());
    link_.retry();
}

void RegisterService::submit(const RegisterChange& change, Done done)
{
    sequencer_.submit(change, [this, done = std::move(done)](const Sequencer::Outcome& outcome) {
        done({state(), outcome});
    });
}

// The change on the wire is answered first, then those queued after it.
void RegisterService::portFailed()
{
    goOffline(failedWith_, true);
    link_.afterTransfer();
}

std::string RegisterService::unavailable(bool stopping) const
{
    return stopping ? "the service is stopping" : "the port " + options_.device + " is offline";
}

// One transfer, the value in the state file first: an answer of success is a value that a
// restart brings back. A face's change that cannot be saved is not latched; a start value and
// the offs owed latch anyway, their failure logged.
Sequencer::Port::Sent RegisterService::latch(std::uint64_t value, std::uint64_t save, bool asked,
                                             Sequencer::Clock::time_point latchAt)
{
    if (const Expected<void> saved = keeper_.write(save); !saved && asked)
        return notSent("the value cannot be saved, so it was not latched: " + saved.error());
    wroteAhead_ = false;
    try {
        link_.send(value, options_.bits, latchAt);
    } catch (const std::exception& error) {
        keeper_.remember();  // the file holds the last value latched again
        failedWith_ = describe(error);
        online_ = announced_ = false;  // its answer says offline, as the state will
        return notSent("the port " + options_.device + " failed during the transfer", true);
    }
    // Readback hook: the chain's answer to the confirmer, before the latch's answer.
    if (options_.readBack && link_.driver().readWord())
        options_.readBack(*link_.driver().readWord(), value);
    return {};
}

void RegisterService::latched(Sequencer::Clock::duration took, const std::string& by,
                              const std::string& byLog, bool last)
{
    if (by.empty()) {  // a confirmation's repeat: the same outputs, the chain's answer news
        emit stateChanged(state());
        return;
    }
    ++seq_;
    if (last) {
        lastBy_ = by;
        options_.log("latched " + hexValueText(*sequencer_.value(), options_.bits) + ", asked by " + byLog);
    }
    if (options_.transferred)
        options_.transferred(took);
    if (announced_)  // a start value's latch is told with online
        emit stateChanged(state());
}

// The device is looked at once the change is answered, before the next transfer starts.
void RegisterService::settled()
{
    link_.afterTransfer();
    keeper_.latched();
}

// Each clock byte's wait, while the byte is on the wire: the answers and events of the change
// before, and whatever else the event loop has; then the state file's write of the change
// queued next, which would otherwise stand between this latch and its transfer.
void RegisterService::onTheWire()
{
    QCoreApplication::processEvents();
    if (wroteAhead_)
        return;  // once a transfer: what differs at the change's own latch is written there
    if (const std::optional<std::uint64_t> ahead = sequencer_.nextSave()) {
        keeper_.writeAhead(*ahead);
        wroteAhead_ = true;
    }
}

void RegisterService::stop(std::function<void()> done)
{
    if (!stopping_)
        options_.log("stopping");
    stopping_ = true;
    link_.stopping();
    sequencer_.stop([this, done = std::move(done)] {
        keeper_.syncNow();
        done();
    });
}

void RegisterService::rebind(Board board)
{
    sequencer_.rebind(std::move(board));
    emit stateChanged(state());
}
