#pragma once

#include "board/served_state.h"
#include "serial/expected.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <QObject>
#include <QString>
#include <thread>

// What the window needs of one connection to the service that owns its port; the program
// gives it (the window knows no HTTP). Each call blocks within the request's limit; any may
// be ended from another thread by interrupt.
class ServiceSession {
public:
    virtual ~ServiceSession() = default;
    // PUT {"value": N}: the state after its latch, or the service's refusal in its words.
    virtual Expected<ServedState> put(std::uint64_t value) = 0;
    // The service's events, the first at once: each until it says enough; a failure says how
    // the stream ended.
    virtual Expected<void> follow(const std::function<bool(const ServedState&)>& each) = 0;
    virtual void interrupt() = 0;
};

// The window's link to the service, off the window's thread: one connection follows the
// events (made again every second while the service is gone), another carries the sends, one
// at a time in the order given. What they bring is handed to the window's thread.
class ServiceLink : public QObject {
    Q_OBJECT

public:
    using Connect = std::function<Expected<std::unique_ptr<ServiceSession>>()>;
    static constexpr std::chrono::milliseconds kRetry{1'000};

    explicit ServiceLink(Connect connect, QObject* parent = nullptr);
    ~ServiceLink() override;  // ends both connections, and waits for their threads

    // Starts following the events.
    void start();
    // Sends the value after those given before it.
    void send(std::uint64_t value);

signals:
    void stateArrived(const ServedState& state);
    void lost(const QString& why);  // the events ended; they are tried again
    void sent(quint64 value, const ServedState& state);
    void notSent(quint64 value, const QString& why);

private:
    void follow();
    void carry();
    // Waits the retry's time, or less when stopped; false when stopped.
    bool pause();
    template <class F> void toWindow(F f);

    const Connect connect_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::uint64_t> toSend_;
    ServiceSession* following_ = nullptr;  // under mutex_: interrupted at the end
    ServiceSession* sending_ = nullptr;
    std::thread events_, sends_;
};
