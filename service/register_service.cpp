#include "register_service.h"

#include "register_driver.h"
#include "serial_control.h"
#include "serial_error.h"
#include "state_file.h"

#include <QCoreApplication>

// The driver's panel for a face without a window: the drain's pump runs the event loop,
// so that requests keep being read, and stops draining once the service is stopping.
class ServicePanel : public Panel {
public:
    explicit ServicePanel(const bool& stopping) : stopping_(stopping) {}
    void paintBit(int, std::uint32_t) override {}
    bool pumpEvents() override
    {
        QCoreApplication::processEvents();
        return !stopping_;
    }

private:
    const bool& stopping_;
};

namespace {

constexpr int kRetryMs = 1000;
constexpr int kWatchMs = 500;

std::string describe(const std::exception& error)
{
    if (const auto* serial = dynamic_cast<const SerialError*>(&error))
        return serial->line();
    return SerialError(51, std::string("Internal error: ") + error.what()).line();
}

}  // namespace

RegisterService::RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      comm_(std::make_unique<SerialControl>(std::move(line), options_.device)),
      panel_(std::make_unique<ServicePanel>(stopping_)),
      driver_(std::make_unique<RegisterDriver>(*comm_, *panel_, options_.settings)),
      stateFile_(StateFile::forPort(options_.stateFolder, options_.device))
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        try {
            startUp();
        } catch (const std::exception&) {
            return;  // still away: the next second tries again
        }
        retry_.stop();
        goOnline();
    });
    // An idle port says nothing when its adapter is pulled out, but the kernel then fails
    // every call on the hung-up node (EIO): asking it how much input waits tells.
    watch_.setInterval(kWatchMs);
    connect(&watch_, &QTimer::timeout, this, [this] {
        if (!online_ || transferring_)
            return;  // a transfer finds out itself
        try {
            comm_->InBufferCount();
        } catch (const std::exception& error) {
            goOffline(describe(error), true);
        }
    });
}

RegisterService::~RegisterService() = default;

std::uint64_t RegisterService::mask() const
{
    return options_.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << options_.bits) - 1;
}

RegisterState RegisterService::state() const
{
    return {options_.device, options_.bits, value_, online_, seq_};
}

std::optional<std::string> RegisterService::start()
{
    if (options_.restore) {
        std::string why;
        value_ = saved_ = StateFile::load(stateFile_, options_.bits, &why);
        if (!why.empty())
            options_.log("the remembered value is not used, nothing counts as latched yet: " + why);
    }
    try {
        startUp();
    } catch (const SerialError& error) {
        if (error.cause() != SerialError::Cause::Missing)
            return error.line();
        goOffline(error.line(), false);
        return std::nullopt;
    } catch (const std::exception& error) {
        return describe(error);
    }
    goOnline();
    return std::nullopt;
}

void RegisterService::startUp()
{
    if (comm_->PortOpen())
        comm_->setPortOpen(false);
    try {
        driver_->StartUp();
    } catch (...) {
        if (comm_->PortOpen())
            comm_->setPortOpen(false);
        throw;
    }
}

void RegisterService::goOnline()
{
    online_ = true;
    watch_.start();
    options_.log("online: " + options_.device + " is open");
    emit stateChanged(state());
    // What the register held before is lost with its power or its cable: send it again.
    if (value_ && (options_.restore || latchedHere_)) {
        queue_.push_front({RegisterChange::wholeValue(*value_), nullptr});
        scheduleNext();
    }
}

void RegisterService::goOffline(const std::string& why, bool wasOnline)
{
    if (comm_->PortOpen())
        comm_->setPortOpen(false);
    wasOnline = wasOnline || online_;
    online_ = false;
    watch_.stop();
    options_.log("offline: " + why + "; trying " + options_.device + " again every second");
    refuseQueued("the port " + options_.device + " is offline");
    if (wasOnline)
        emit stateChanged(state());
    if (!stopping_)
        retry_.start();
}

void RegisterService::submit(const RegisterChange& change, Done done)
{
    if (stopping_) {
        done({state(), "the service is stopping"});
        return;
    }
    if (!online_) {
        done({state(), "the port " + options_.device + " is offline"});
        return;
    }
    queue_.push_back({change, std::move(done)});
    scheduleNext();
}

// Started from the event loop, never from inside a caller: a submit can come from within
// another transfer's drain, or from a server that must not be entered again.
void RegisterService::scheduleNext()
{
    if (scheduled_ || queue_.empty())
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &RegisterService::applyNext, Qt::QueuedConnection);
}

void RegisterService::applyNext()
{
    scheduled_ = false;
    if (transferring_ || queue_.empty() || !online_)
        return;  // the transfer on the wire schedules the next when it ends
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t value = next.change.applyTo(value_) & mask();
    transferring_ = true;
    try {
        driver_->sendValue(value, options_.bits);
    } catch (const std::exception& error) {
        transferring_ = false;
        online_ = false;  // the change on the wire is answered first, then those queued after it
        if (next.done)
            next.done({state(), "the port " + options_.device + " failed during the transfer"});
        goOffline(describe(error), true);
        finishStopIfIdle();
        return;
    }
    transferring_ = false;
    value_ = value;
    latchedHere_ = true;
    ++seq_;
    if (value != saved_) {
        if (const auto failed = StateFile::save(stateFile_, options_.device, options_.bits, value))
            options_.log("the latched value is not remembered: " + *failed);
        else
            saved_ = value;
    }
    const RegisterState now = state();
    if (next.done)
        next.done({now, std::nullopt});
    emit stateChanged(now);
    finishStopIfIdle();
    scheduleNext();
}

void RegisterService::refuseQueued(const std::string& why)
{
    // Answered in order, each with the state as it stands; an answer may submit again.
    std::deque<Queued> refused;
    refused.swap(queue_);
    for (Queued& q : refused)
        if (q.done)
            q.done({state(), why});
}

void RegisterService::stop(std::function<void()> done)
{
    if (!stopping_)
        options_.log("stopping");
    stopping_ = true;
    stopped_ = std::move(done);
    retry_.stop();
    watch_.stop();
    refuseQueued("the service is stopping");
    finishStopIfIdle();
}

void RegisterService::finishStopIfIdle()
{
    if (!stopping_ || transferring_ || !stopped_)
        return;
    refuseQueued("the service is stopping");
    auto done = std::move(stopped_);
    stopped_ = nullptr;
    done();
}
