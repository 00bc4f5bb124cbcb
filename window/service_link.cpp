/*
 * Two threads keep blocking calls to the service off the window's thread, each with its own
 * session from the shared connect function. One follows the events and reconnects after a pause;
 * the other takes values from a queue and puts them one by one. Results go back as signals queued
 * to this object's thread. The mutex guards the stop flag, the queue and the two session pointers,
 * through which the destructor interrupts a blocked call before joining.
 */
#include "window/service_link.h"

#include <QMetaObject>

ServiceLink::ServiceLink(Connect connect, QObject* parent) : QObject(parent), connect_(std::move(connect)) {}

ServiceLink::~ServiceLink()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (ServiceSession* session : {following_, sending_})
            if (session)
                session->interrupt();
    }
    changed_.notify_all();
    // A thread is not joinable if start was never called.
    for (std::thread* t : {&events_, &sends_})
        if (t->joinable())
            t->join();
}

void ServiceLink::start()
{
    events_ = std::thread([this] { follow(); });
    sends_ = std::thread([this] { carry(); });
}

void ServiceLink::send(std::uint64_t value)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        toSend_.push_back(value);
    }
    // Both threads may wait on this condition, so waking just one could pick the retry pause and
    // leave the value queued.
    changed_.notify_all();
}

// Runs f on the window's thread; dropped when the link is gone by then.
template <class F> void ServiceLink::toWindow(F f)
{
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

bool ServiceLink::pause()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate keeps a send's notification from cutting the pause short: it lasts the full
    // 1000 ms unless stopping_ is set.
    return !changed_.wait_for(lock, kRetry, [this] { return stopping_; });
}

void ServiceLink::follow()
{
    for (;;) {
        Expected<std::unique_ptr<ServiceSession>> session = connect_();
        std::string why;
        if (session) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Checked under the same lock that publishes the session, so the destructor either
                // finds it to interrupt or this thread returns before blocking.
                if (stopping_)
                    return;
                following_ = session->get();
            }
            const Expected<void> followed = (*session)->follow([this](const ServedState& state) {
                toWindow([this, state] { emit stateArrived(state); });
                return true;
            });
            const std::lock_guard<std::mutex> lock(mutex_);
            following_ = nullptr;
            if (stopping_)
                return;
            why = followed ? "the service ended its events" : followed.error();
        } else
            why = session.error();
        toWindow([this, why] { emit lost(QString::fromStdString(why)); });
        if (!pause())
            return;
    }
}

void ServiceLink::carry()
{
    std::unique_ptr<ServiceSession> session;
    for (;;) {
        std::uint64_t value;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !toSend_.empty(); });
            if (stopping_)
                return;
            // Taken off before the attempt, so a failed value is reported once and not retried.
            value = toSend_.front();
            toSend_.pop_front();
        }
        if (!session) {
            Expected<std::unique_ptr<ServiceSession>> made = connect_();
            if (!made) {
                toWindow(
                    [this, value, why = made.error()] { emit notSent(value, QString::fromStdString(why)); });
                continue;
            }
            session = std::move(*made);
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            sending_ = session.get();
        }
        const Expected<ServedState> latched = session->put(value);
        {
            // Cleared before the session can be reset, so the destructor never interrupts a
            // destroyed one.
            const std::lock_guard<std::mutex> lock(mutex_);
            sending_ = nullptr;
            if (stopping_)
                return;
        }
        if (latched)
            toWindow([this, value, state = *latched] { emit sent(value, state); });
        else {
            // Its connection may be the one that failed: the next send makes a new one.
            session.reset();
            toWindow(
                [this, value, why = latched.error()] { emit notSent(value, QString::fromStdString(why)); });
        }
    }
}
