#pragma once

#include "service/disk_sync.h"
#include "service/register_service.h"
#include "service/state_file.h"
#include "tests/fixtures/sim_line.h"
#include "tests/fixtures/succeeded.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <QCoreApplication>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// A simulated port that can be pulled out: while out, every operation fails as a vanished
// USB adapter's do (EIO), and opening fails as a missing device does, until it is back.
class UnpluggableLine : public SimLine {
public:
    struct Plug {
        bool in = true;
        std::function<void()> duringDrain;  // runs inside the next transfer's wait, once
    };

    UnpluggableLine(std::shared_ptr<Plug> plug, Options options = {})
        : SimLine(options), plug_(std::move(plug))
    {
    }

    void open(const std::string& device, const LineSettings& settings) override
    {
        if (!plug_->in)
            throw SerialError(ENOENT, "Cannot open " + device + ": No such file or directory",
                              SerialError::Cause::Missing);
        SimLine::open(device, settings);
    }
    void setRts(bool asserted) override { check(), SimLine::setRts(asserted); }
    void setDtr(bool asserted) override { check(), SimLine::setDtr(asserted); }
    void write(std::string_view bytes) override { check(), SimLine::write(bytes); }
    void drain() override { check(), SimLine::drain(); }
    std::size_t bytesWaiting() override
    {
        check();
        if (auto f = std::exchange(plug_->duringDrain, nullptr))
            f();
        return SimLine::bytesWaiting();
    }

private:
    void check()
    {
        if (!plug_->in)
            throw SerialError(EIO, "Cannot write to the port: Input/output error");
    }
    std::shared_ptr<Plug> plug_;
};

// The state file's disk, as slow to sync as a busy disk or an SD card can be, noting when
// each sync began and how many have ended. It outlives the service it is given to.
class SlowDisk {
public:
    using Clock = std::chrono::steady_clock;
    void take(std::chrono::milliseconds each) { takes_ = each.count(); }
    DiskSync::Run run()
    {
        return [this](const StateFile::SyncJob& job) {
            {
                const std::lock_guard lock(mutex_);
                begun_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(takes_.load()));
            Expected<void> synced = StateFile::syncToDisk(job);
            ++ended_;
            return synced;
        };
    }
    int ended() const { return ended_; }
    std::vector<Clock::time_point> begun()
    {
        const std::lock_guard lock(mutex_);
        return begun_;
    }

private:
    std::atomic<long long> takes_{0};  // milliseconds
    std::atomic<int> ended_{0};
    std::mutex mutex_;
    std::vector<Clock::time_point> begun_;
};

// Runs the event loop until the condition holds or the time is up; whether it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Submits a change to the service and waits for its answer.
inline RegisterService::Result changeAndWait(RegisterService& service, const RegisterChange& change)
{
    std::optional<RegisterService::Result> result;
    service.submit(change, [&](const RegisterService::Result& r) { result = r; });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return result.value_or(RegisterService::Result{});
}

// What the port's state file in the folder holds for an 8-bit register, none when nothing.
inline std::optional<std::uint64_t> savedValue(const std::filesystem::path& folder, const std::string& device)
{
    const auto loaded = StateFile::load(StateFile::forPort(folder, device), device, 8);
    return loaded ? *loaded : std::nullopt;
}

// Waits for a future while the event loop runs: clients on other threads, server here.
template <class T>
T await(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    waitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
    return f.get();
}

// A folder of the test's own, removed at the end.
struct TempFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tavolin-service-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder() { std::filesystem::remove_all(path); }
    static int& counter()
    {
        static int n = 0;
        return n;
    }
};
