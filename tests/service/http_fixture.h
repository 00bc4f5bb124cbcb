#pragma once

#include "service/http/http_server.h"
#include "service/http/metrics.h"
#include "service/register_service.h"
#include "tests/service/http_client.h"
#include "tests/service/service_fixture.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

// The simulated line with each transfer held open for a while of real time, as a slow
// UART's drain is, and the real moment of each latch (DTR falling) written down, so that
// a test can tell an answer sent after its latch from one sent while the bits shift.
class StampedLine : public UnpluggableLine {
public:
    StampedLine(std::shared_ptr<Plug> plug, std::chrono::milliseconds hold)
        : UnpluggableLine(std::move(plug)), hold_(hold)
    {
    }

    void setDtr(bool asserted) override
    {
        UnpluggableLine::setDtr(asserted);
        if (asserted) {
            holdUntil_ = TestHttp::Clock::now() + nextHold_.value_or(hold_);
            nextHold_.reset();
        } else
            latches.push_back({TestHttp::Clock::now(), falls() - 1});
    }
    std::size_t bytesWaiting() override
    {
        // A byte arrives while the hold lasts: the drain goes round again, running the loop.
        if (TestHttp::Clock::now() < holdUntil_) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            receive("x");
        }
        return UnpluggableLine::bytesWaiting();
    }

    // The next transfer only is held this long, as one the machine held up.
    void holdNext(std::chrono::milliseconds hold) { nextHold_ = hold; }

    struct Latch {
        TestHttp::Clock::time_point at;
        std::size_t fall;  // among all of DTR's falls, a closing port's included
    };
    std::vector<Latch> latches;  // one per transfer's DTR fall, in order

    // What the register's outputs took at each latch, in order.
    std::vector<int> values() const
    {
        const std::vector<int> all = latched();
        std::vector<int> out;
        for (const Latch& l : latches)
            out.push_back(all.at(l.fall));
        return out;
    }

private:
    std::size_t falls() const
    {
        return static_cast<std::size_t>(std::count_if(dtrChanges().begin(), dtrChanges().end(),
                                                      [](const Level& l) { return !l.asserted; }));
    }
    std::chrono::milliseconds hold_;
    std::optional<std::chrono::milliseconds> nextHold_;
    TestHttp::Clock::time_point holdUntil_;
};

// The service and its HTTP server on a free loopback port, over the stamped line; every
// log line of both kept.
struct HttpTest : ::testing::Test {
    TempFolder folder;
    std::shared_ptr<UnpluggableLine::Plug> plug = std::make_shared<UnpluggableLine::Plug>();
    StampedLine* line = nullptr;
    std::vector<std::string> logged;
    Metrics metrics;  // served when a test's options name it; every transfer is recorded
    std::unique_ptr<RegisterService> service;
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;

    void start(HttpServer::Options options = {},
               std::chrono::milliseconds hold = std::chrono::milliseconds(0))
    {
        auto owned = std::make_unique<StampedLine>(plug, hold);
        line = owned.get();
        service = std::make_unique<RegisterService>(
            std::move(owned),
            RegisterService::Options{"/dev/ttyUSB0", "115200,N,8,1", 8, true, folder.path,
                                     [this](const std::string& l) { logged.push_back("service: " + l); },
                                     [this](auto took) { metrics.recordTransfer(took); }});
        ASSERT_TRUE(succeeded(service->start()));
        options.port = 0;
        options.log = [this](const std::string& l) { logged.push_back("http: " + l); };
        server = std::make_unique<HttpServer>(*service, options);
        ASSERT_TRUE(succeeded(server->listen()));
        port = server->port();
    }
    void TearDown() override
    {
        server.reset();
        service.reset();
    }

    // Runs the client on a thread of its own while the server runs here.
    template <class F> auto onClient(F f)
    {
        auto future = std::async(std::launch::async, std::move(f));
        return await(future);
    }
    TestHttp::Reply call(const std::string& request)
    {
        return onClient([this, request] { return TestHttp::exchange(port, request); });
    }
    TestHttp::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& headers = "")
    {
        return call(TestHttp::request(method, path, port, body, headers));
    }

    // Takes the port offline as an unplug does: the next transfer fails.
    void unplug()
    {
        plug->in = false;
        bool answered = false;
        service->submit(RegisterChange::wholeValue(0),
                        [&](const RegisterService::Result&) { answered = true; });
        ASSERT_TRUE(waitUntil([&] { return answered && !service->state().online; }));
    }
    void replug()
    {
        const RegisterState before = service->state();
        plug->in = true;
        ASSERT_TRUE(waitUntil([&] { return service->state().online; }, std::chrono::milliseconds(3000)));
        // The last value goes out again, just after the port is reported online: waiting for
        // the latches to match seq alone could end in between.
        ASSERT_TRUE(waitUntil([&] {
            const std::uint64_t seq = service->state().seq;
            return seq == before.seq + (before.value ? 1 : 0) && line->latches.size() == seq;
        }));
    }
};

inline QJsonObject jsonOf(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}
