// The service with a board: the start value per power_on, interlocks on every path, break
// before make and the dead time across changes on the wire, pulses and max_on_s latched on
// time, and a stop that ends them; over the simulated line with each latch's real moment.
#include "service/state_file.h"
#include "tests/board/board_fixture.h"
#include "tests/service/http_fixture.h"

#include <gtest/gtest.h>
#include <QJsonArray>

namespace {

using Clock = TestHttp::Clock;
using std::chrono::milliseconds;

// Up and Down drive one motor; Pump is active low; Gate a button; Lamp on at power-on; Fan
// switched off by the service after a second.
constexpr const char* kBoard = R"(
name = "Greenhouse"
[output.0]
name = "Up"
[output.1]
name = "Down"
[output.2]
name = "Pump"
active = "low"
[output.3]
name = "Gate"
kind = "button"
pulse_ms = 60
[output.4]
name = "Lamp"
power_on = "on"
[output.5]
name = "Fan"
power_on = "off"
max_on_s = 1
[interlock.motor]
outputs = ["Up", "Down"]
dead_time_ms = 80
)";
constexpr int kUp = 1, kDown = 2, kPumpOff = 4, kGate = 8, kLamp = 16, kFan = 32;
constexpr auto kDeadTime = milliseconds(80);
// How far from its moment an off may latch: early only by the timer's millisecond and the
// transfer, late also by what a loaded machine takes to run the loop again (two busy cores and
// the sanitizers made a max_on_s 6 ms late); the bench holds the program to 2 ms.
constexpr auto kEarlyAtMost = milliseconds(5);
constexpr auto kLateAtMost = milliseconds(25);

void expectOnTime(milliseconds late)
{
    EXPECT_GE(late, -kEarlyAtMost) << "off " << -late.count() << " ms before its moment";
    EXPECT_LE(late, kLateAtMost) << "off " << late.count() << " ms after its moment";
}

struct OutputsTest : ::testing::Test {
    TempFolder folder;
    std::shared_ptr<UnpluggableLine::Plug> plug = std::make_shared<UnpluggableLine::Plug>();
    StampedLine* line = nullptr;
    std::vector<std::string> logged;
    SlowDisk disk;
    std::unique_ptr<RegisterService> service;
    std::unique_ptr<HttpServer> server;
    const std::string device = "/dev/ttyUSB0";

    void make(bool restore = true, bool http = false)
    {
        auto owned = std::make_unique<StampedLine>(plug, milliseconds(0));
        line = owned.get();
        RegisterService::Options options{device,      "115200,N,8,1",
                                         8,           restore,
                                         folder.path, [this](const std::string& l) { logged.push_back(l); },
                                         nullptr,     boardOf(kBoard)};
        options.syncToDisk = disk.run();
        service = std::make_unique<RegisterService>(std::move(owned), std::move(options));
        ASSERT_TRUE(succeeded(service->start()));
        if (http) {
            HttpServer::Options web;
            web.port = 0;
            server = std::make_unique<HttpServer>(*service, web);
            ASSERT_TRUE(succeeded(server->listen()));
        }
    }
    void TearDown() override
    {
        server.reset();
        service.reset();
    }
    void remember(std::uint64_t value)
    {
        StateFile::Writer writer(StateFile::forPort(folder.path, device), device, 8);
        ASSERT_TRUE(succeeded(writer.write(value)));
        ASSERT_TRUE(succeeded(writer.sync()));
    }
    std::optional<std::uint64_t> saved() const { return savedValue(folder.path, device); }
    bool latchedCount(std::size_t n, milliseconds limit = milliseconds(5000))
    {
        return waitUntil([&] { return line->latches.size() >= n; }, limit);
    }
    RegisterService::Result change(const RegisterChange& c) { return changeAndWait(*service, c); }
    TestHttp::Reply call(const std::string& method, const std::string& body)
    {
        auto future = std::async(std::launch::async, [this, method, body] {
            return TestHttp::exchange(server->port(),
                                      TestHttp::request(method, "/api/v1/register", server->port(), body));
        });
        return await(future);
    }
    // The register never held two members of the motor's group on.
    void expectNeverBoth() const
    {
        for (int v : line->values())
            EXPECT_NE(v & (kUp | kDown), kUp | kDown) << "latched " << v;
    }
    milliseconds gap(std::size_t from, std::size_t to) const
    {
        return std::chrono::duration_cast<milliseconds>(line->latches.at(to).at - line->latches.at(from).at);
    }
};

RegisterChange on(std::vector<OutputRef> refs)
{
    OutputsChange change;
    change.on = std::move(refs);
    return RegisterChange::outputs(std::move(change));
}

RegisterChange off(std::vector<OutputRef> refs)
{
    OutputsChange change;
    change.off = std::move(refs);
    return RegisterChange::outputs(std::move(change));
}

RegisterChange pulse(OutputRef ref, std::int64_t ms)
{
    OutputsChange change;
    change.pulse = {{std::move(ref), ms}};
    return RegisterChange::outputs(std::move(change));
}

}  // namespace

// Each output's power_on: restore takes the remembered bit (off when nothing is), an
// interlock broken in what was remembered starts its group off; from an unknown register
// a member coming on waits out the dead time after a first latch with the group off.
TEST_F(OutputsTest, TheStartValueFollowsEachOutputsPowerOn)
{
    struct Case {
        const char* name;
        std::optional<std::uint64_t> remembered;
        bool restore;
        std::vector<int> latched;
    } cases[] = {
        {"nothing remembered", std::nullopt, true, {kPumpOff | kLamp}},
        {"nothing remembered, no restore", std::nullopt, false, {kPumpOff | kLamp}},
        // Pump on (its bit 0), Up on, Fan on (power_on off), Gate on (a button).
        {"remembered", kUp | kFan | kGate, true, {kLamp, kUp | kLamp}},
        {"remembered, no restore", kUp | kFan | kGate, false, {kPumpOff | kLamp}},
        {"remembered with the interlock broken", kUp | kDown | kPumpOff, true, {kPumpOff | kLamp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder.path);
        std::filesystem::create_directories(folder.path);
        if (c.remembered)
            remember(*c.remembered);
        logged.clear();
        make(c.restore);
        ASSERT_TRUE(latchedCount(c.latched.size()));
        ASSERT_TRUE(waitUntil([&] { return service->state().seq == c.latched.size(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(line->values(), c.latched);
        if (c.latched.size() == 2) {
            EXPECT_GE(gap(0, 1), kDeadTime);
        }
        const bool noted = std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
            return l.find("all of its outputs start off") != std::string::npos;
        });
        EXPECT_EQ(noted, std::string(c.name).find("broken") != std::string::npos);
        service.reset();
    }
}

// After a replug the start value is made from what was latched, a running pulse off, and
// goes out planned from an unknown register.
TEST_F(OutputsTest, AReplugSendsTheStartValueAgainWithThePulseOff)
{
    make();
    ASSERT_TRUE(latchedCount(1));
    ASSERT_TRUE(succeeded(change(on({"Down"})).latched));
    ASSERT_TRUE(succeeded(change(pulse("Pump", 5000)).latched));
    EXPECT_EQ(saved(), kDown | kPumpOff | kLamp) << "a pulse saved as on";
    plug->in = false;
    change(on({"Lamp"}));  // fails on the wire: offline
    ASSERT_FALSE(service->state().online);
    const std::size_t before = line->latches.size();
    plug->in = true;
    ASSERT_TRUE(waitUntil([&] { return service->state().online; }));
    ASSERT_TRUE(latchedCount(before + 2));
    const std::vector<int> values = line->values();
    EXPECT_EQ(std::vector<int>(values.begin() + static_cast<long>(before), values.end()),
              (std::vector<int>{kPumpOff | kLamp, kDown | kPumpOff | kLamp}));
    EXPECT_GE(gap(before, before + 1), kDeadTime);
}

// Two members of one group on at once are refused with nothing latched, by every face's way
// of asking: PUT, PATCH's raw bits, and outputs by name and by bit.
TEST_F(OutputsTest, ABrokenInterlockIsRefusedOnEveryPathWithNothingLatched)
{
    make(true, true);
    ASSERT_TRUE(latchedCount(1));
    struct Case {
        const char* method;
        const char* body;
    } cases[] = {
        {"PUT", R"({"value": 3})"},
        {"PATCH", R"({"set": [0, 1]})"},
        {"PATCH", R"({"on": ["Up", "Down"]})"},
        {"PATCH", R"({"on": [0, 1]})"},
        {"PATCH", R"({"on": ["Up"], "set": [1]})"},
    };
    // Whatever the register holds: a whole value or a change naming both is never rewritten
    // into something else that latches.
    for (const char* from : {R"({"off": ["Up", "Down"]})", R"({"on": ["Up"]})", R"({"on": ["Down"]})"}) {
        ASSERT_EQ(call("PATCH", from).status, 200) << from;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(from) + " then " + c.body);
            const std::size_t before = line->latches.size();
            const TestHttp::Reply r = call(c.method, c.body);
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_NE(jsonOf(r.body)["error"].toString().indexOf("Up and Down"), -1) << r.body;
            QCoreApplication::processEvents();
            EXPECT_EQ(line->latches.size(), before);
        }
        // The same through the queue directly, as MQTT submits.
        const std::size_t before = line->latches.size();
        const RegisterService::Result r = change(RegisterChange::someBits(kUp | kDown, 0));
        EXPECT_EQ(r.latched.error().kind, RegisterService::Result::Refused::Interlock);
        EXPECT_EQ(line->latches.size(), before);
    }
    expectNeverBoth();
}

// A toggle flips what the register holds when the change reaches it, by the same rules: a
// member toggled on while the other is on is break before make; two members toggled on, 409.
TEST_F(OutputsTest, ATogglesResultKeepsTheInterlocks)
{
    make(true, true);
    ASSERT_TRUE(latchedCount(1));
    TestHttp::Reply r = call("PATCH", R"({"toggle": ["Lamp", "Pump"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jsonOf(r.body)["value"].toInt(), 0);  // Lamp off, Pump (active low) on
    ASSERT_EQ(call("PATCH", R"({"on": ["Up"]})").status, 200);
    const std::size_t at = line->latches.size();
    r = call("PATCH", R"({"toggle": ["Down"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jsonOf(r.body)["value"].toInt(), kDown);
    ASSERT_EQ(line->latches.size(), at + 2);
    EXPECT_EQ(line->values()[at], 0);
    EXPECT_GE(gap(at, at + 1), kDeadTime);
    r = call("PATCH", R"({"toggle": ["Up", "Down"]})");  // Up on, Down off: one member on
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(call("PATCH", R"({"off": ["Up"]})").status, 200);
    EXPECT_EQ(call("PATCH", R"({"toggle": ["Up", "Down"]})").status, 409);
    expectNeverBoth();
}

TEST_F(OutputsTest, ChangesTheBoardCannotReadAre400WithNothingQueued)
{
    make(true, true);
    ASSERT_TRUE(latchedCount(1));
    struct Case {
        const char* body;
        const char* says;
    } cases[] = {
        {R"({"on": ["Sprinkler"]})", "Sprinkler"},
        {R"({"on": ["Pump"], "off": [2]})", "named twice"},
        {R"({"on": ["Lamp"], "clear": [4]})", "named twice"},
        {R"({"pulse": ["Pump"]})", "needs its length"},
        {R"({"pulse": {"Gate": 0}})", "out of range: 1 to 86400000"},
        {R"({"pulse": {"Gate": 86400001}})", "out of range: 1 to 86400000"},
        {R"({"pulse": {"Gate": 1.5}})", "integer"},
        {R"({"on": "Pump"})", "must be a list"},
        {R"({"on": [8]})", "8"},
        {R"({"toggle": ["Gate"]})", "not toggled"},
        {R"({"toggle": ["Pump"], "on": ["Pump"]})", "named twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const TestHttp::Reply r = call("PATCH", c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(jsonOf(r.body)["error"].toString().indexOf(c.says), -1) << r.body;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(line->latches.size(), 1u);
    // And the outputs by name, active levels applied, in the state.
    const TestHttp::Reply r = call("PATCH", R"({"on": ["Pump", 5], "off": ["Lamp"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const QJsonObject state = jsonOf(r.body);
    EXPECT_EQ(state["value"].toInt(), kFan);
    EXPECT_EQ(state["name"].toString(), "Greenhouse");
    const QJsonArray outputs = state["outputs"].toArray();
    ASSERT_EQ(outputs.size(), 8);
    EXPECT_EQ(
        outputs[2].toObject(),
        (QJsonObject{{"bit", 2}, {"name", "Pump"}, {"kind", "switch"}, {"active", "low"}, {"on", true}}));
    EXPECT_NEAR(outputs[5].toObject()["off_in_ms"].toInt(), 1000, 10);
    EXPECT_EQ(outputs[7].toObject()["name"].toString(), "Bit 7");
}

// One member on while another is: the other off in one latch, the dead time, then the new
// one on; the answer after the second. Also across two changes queued back to back, and for
// two members asked for in the same moment.
TEST_F(OutputsTest, BreakBeforeMakeKeepsTheDeadTimeWithinAndAcrossChanges)
{
    make();
    ASSERT_TRUE(latchedCount(1));
    ASSERT_TRUE(succeeded(change(on({"Up"})).latched));
    std::size_t at = line->latches.size();
    std::optional<Clock::time_point> answered;
    service->submit(on({"Down"}), [&](const RegisterService::Result& r) {
        EXPECT_TRUE(succeeded(r.latched));
        answered = Clock::now();
    });
    ASSERT_TRUE(waitUntil([&] { return answered.has_value(); }));
    ASSERT_EQ(line->latches.size(), at + 2);
    EXPECT_EQ(line->values()[at], kPumpOff | kLamp);
    EXPECT_EQ(line->values()[at + 1], kDown | kPumpOff | kLamp);
    EXPECT_GE(gap(at, at + 1), kDeadTime);
    EXPECT_GT(*answered, line->latches.back().at);

    // Off by one change, the other on by the next, submitted in the same moment.
    at = line->latches.size();
    int answers = 0;
    service->submit(off({"Down"}), [&](const auto&) { ++answers; });
    service->submit(on({"Up"}), [&](const auto&) { ++answers; });
    service->submit(off({"Lamp"}), [&](const auto&) { ++answers; });
    ASSERT_TRUE(waitUntil([&] { return answers == 3; }));
    ASSERT_EQ(line->latches.size(), at + 3);
    EXPECT_EQ(line->values()[at + 1], kUp | kPumpOff | kLamp);
    EXPECT_GE(gap(at, at + 1), kDeadTime);
    EXPECT_EQ(line->values()[at + 2], kUp | kPumpOff) << "the change behind the dead time overtook it";

    // Both members asked for in the same moment: in order, break before make.
    ASSERT_TRUE(succeeded(change(off({"Up"})).latched));
    at = line->latches.size();
    answers = 0;
    service->submit(on({"Down"}), [&](const auto&) { ++answers; });
    service->submit(RegisterChange::someBits(kUp, 0), [&](const auto&) { ++answers; });
    ASSERT_TRUE(waitUntil([&] { return answers == 2; }));
    for (std::size_t i = at + 1; i < line->latches.size(); ++i)
        if ((line->values()[i] & (kUp | kDown)) && !(line->values()[i - 1] & (kUp | kDown))) {
            EXPECT_GE(gap(i - 1, i), kDeadTime);
        }
    EXPECT_EQ(line->values().back() & (kUp | kDown), kUp);
    expectNeverBoth();
}

// A button pressed just before a change that must wait out the motor's dead time: its off is
// latched on time inside that wait, and the change's own latch after it does not bring it back.
TEST_F(OutputsTest, AnOffDueDuringADeadTimeIsLatchedOnTimeWithinIt)
{
    make();
    ASSERT_TRUE(latchedCount(1));
    OutputsChange both;
    both.on = {"Gate", "Down"};
    const struct {
        const char* name;
        std::vector<RegisterChange> changes;
    } cases[] = {
        {"the press, then the motor's other way", {on({"Gate"}), on({"Down"})}},
        {"both in one change", {RegisterChange::outputs(both)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(succeeded(change(off({"Down"})).latched));
        ASSERT_TRUE(succeeded(change(on({"Up"})).latched));
        const std::size_t at = line->latches.size();
        std::size_t answers = 0;
        for (const RegisterChange& each : c.changes)
            service->submit(each, [&](const RegisterService::Result& r) {
                EXPECT_TRUE(succeeded(r.latched));
                ++answers;
            });
        ASSERT_TRUE(waitUntil([&] { return answers == c.changes.size(); }));
        ASSERT_TRUE(latchedCount(at + 3));
        const auto& v = line->values();
        const std::size_t pressed = v[at] & kGate ? at : at + 1;  // alone, or with Up's off
        ASSERT_TRUE(v[pressed] & kGate);
        std::size_t released = pressed + 1;
        while (released < v.size() && (v[released] & kGate))
            ++released;
        ASSERT_LT(released, v.size());
        EXPECT_FALSE(v[released] & kDown) << "the off waited for the dead time";
        const auto late = gap(pressed, released) - milliseconds(60);
        expectOnTime(late);
        EXPECT_EQ(v.back(), kDown | kPumpOff | kLamp) << "the press came back on, or Down never did";
        for (std::size_t i = released; i < v.size(); ++i)
            EXPECT_FALSE(v[i] & kGate) << "latch " << i;
        expectNeverBoth();
    }
}

// A pulse is its on latch and its off latch, the off on time and queued as any change; a
// button's own length, one asked for, a max_on_s; while one runs the state says how long is left. A slow disk
// holds none of them, nor does one slow transfer start the next off early.
TEST_F(OutputsTest, PulsesAndMaxOnLatchTheirOffOnTime)
{
    disk.take(milliseconds(200));  // each change's sync runs past its pulse's off
    make();
    ASSERT_TRUE(latchedCount(1));
    struct Case {
        const char* name;
        RegisterChange change;
        int bit;
        milliseconds length;
        milliseconds onHeld{0};  // the on's transfer held up this long
    } cases[] = {
        {"a button's press", on({"Gate"}), kGate, milliseconds(60)},
        {"a pulse of a set length, active low", pulse("Pump", 40), kPumpOff, milliseconds(40)},
        {"a button's bit set raw", RegisterChange::someBits(kGate, 0), kGate, milliseconds(60)},
        {"a press whose on was held up", on({"Gate"}), kGate, milliseconds(60), milliseconds(30)},
        {"max_on_s", on({"Fan"}), kFan, milliseconds(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t at = line->latches.size();
        if (c.onHeld > milliseconds(0))
            line->holdNext(c.onHeld);
        const RegisterService::Result r = change(c.change);
        ASSERT_TRUE(succeeded(r.latched));
        const ServedOutput& running = r.state.outputs.at(std::countr_zero(unsigned(c.bit)));
        EXPECT_EQ(running.on, true);
        // Counted from the latch to the answer's state, whatever time the answer took to come.
        const auto answered = std::chrono::ceil<milliseconds>(Clock::now() - line->latches.at(at).at);
        EXPECT_LE(running.offInMs.value_or(-1), c.length.count());
        EXPECT_GE(running.offInMs.value_or(-1), (c.length - answered).count() - 1);
        ASSERT_TRUE(latchedCount(at + 2, c.length + milliseconds(1000)));
        EXPECT_NE(line->values()[at] & c.bit, line->values()[at + 1] & c.bit);
        EXPECT_EQ(line->values()[at + 1], kPumpOff | kLamp);
        const auto late = gap(at, at + 1) - c.length;
        expectOnTime(late);
        EXPECT_FALSE(service->state().outputs.at(std::countr_zero(unsigned(c.bit))).offInMs);
    }
    EXPECT_EQ(saved(), kPumpOff | kLamp);
}

// A stop ends what runs: the pulse's off and the max_on's are latched before it is done,
// also while a change waits out a dead time (that change is refused, its member never on).
TEST_F(OutputsTest, AStopLatchesTheOffsOwedAlsoDuringADeadTime)
{
    for (const bool inDeadTime : {false, true}) {
        SCOPED_TRACE(inDeadTime ? "during a dead time" : "during a pulse");
        std::filesystem::remove_all(folder.path);
        std::filesystem::create_directories(folder.path);
        make();
        ASSERT_TRUE(latchedCount(1));
        OutputsChange running;
        running.on = {"Fan", "Up"};
        running.pulse = {{"Gate", 5000}};
        ASSERT_TRUE(succeeded(change(RegisterChange::outputs(running)).latched));
        std::optional<RegisterService::Result> waiting;
        if (inDeadTime) {
            service->submit(on({"Down"}), [&](const RegisterService::Result& r) { waiting = r; });
            ASSERT_TRUE(waitUntil([&] { return (line->values().back() & kUp) == 0; }));
        }
        bool stopped = false;
        service->stop([&] { stopped = true; });
        ASSERT_TRUE(waitUntil([&] { return stopped; }, milliseconds(2000)));
        EXPECT_EQ(line->values().back() & (kGate | kFan | kDown), 0) << "a pulse or a max_on left on";
        if (inDeadTime) {
            // Its break went out, its make never will: the answer says so.
            ASSERT_TRUE(waiting);
            ASSERT_FALSE(waiting->latched);
            EXPECT_NE(waiting->latched.error().why.find("Down was not switched on"), std::string::npos)
                << waiting->latched.error().why;
        }
        expectNeverBoth();
        service.reset();
    }
}
