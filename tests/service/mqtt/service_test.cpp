// The bridge in-process over the simulated line, against a real mosquitto broker.
#include "board/board.h"
#include "board/readback_watch.h"
#include "serial/serial_error.h"
#include "service/mqtt/mqtt_bridge.h"
#include "service/register_service.h"
#include "tests/driver/value_cases.h"
#include "tests/fixtures/sim_line.h"
#include "tests/fixtures/succeeded.h"
#include "tests/service/mqtt/broker.h"
#include "tests/service/mqtt/test_client.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <set>

namespace {

BrokerAddress plain(int port)
{
    BrokerAddress a;
    a.host = "127.0.0.1";
    a.port = port;
    return a;
}

PortInfo ftdi()
{
    PortInfo p;
    p.name = "ttyUSB0";
    p.device = "/dev/ttyUSB0";
    p.driver = "ftdi_sio";
    p.usb = true;
    p.manufacturer = "FTDI";
    p.product = "FT232R USB UART";
    p.serial = "A50285BI";
    return p;
}

// One service on the simulated line with its bridge, logging into a list; tweak changes the
// bridge's options before it starts. With a chain, the line reads it back and a watch
// confirms each change, as the served program wires them.
struct Node {
    using Tweak = std::function<void(MqttBridge::Options&)>;
    Node(const std::string& name, const BrokerAddress& broker, const Tweak& tweak = {}, int bits = 8,
         const QString& stateFolder = {}, std::optional<ChainModel::Options> chain = std::nullopt)
    {
        auto sim = std::make_unique<SimLine>(SimLine::Options{.registerBits = bits, .chain = chain});
        line = sim.get();
        const auto logger = [this](const std::string& l) { log.push_back(l); };
        MqttBridge::Options options;
        options.broker = broker;
        options.node = name;
        options.device = {ftdi(), "0.1.0", ""};
        options.log = logger;
        if (tweak)
            tweak(options);
        // The service keeps the outputs' interlocks and pulses; the bridge names them.
        RegisterService::Options served{"/dev/ttyUSB0",
                                        "115200,N,8,1",
                                        bits,
                                        true,
                                        (stateFolder.isEmpty() ? folder.path() : stateFolder).toStdString(),
                                        logger};
        served.board = options.board;
        if (chain) {
            watch.emplace(bits, logger);
            served.readback = ReadbackLine{};
            served.readBack = [this](std::uint64_t read, std::uint64_t latched) {
                watch->transferred(read, latched);
            };
            served.confirmation = [this] { return watch->state(); };
        }
        service = std::make_unique<RegisterService>(std::move(sim), served);
        bridge = std::make_unique<MqttBridge>(*service, options);
        EXPECT_TRUE(succeeded(service->start()));
        EXPECT_TRUE(succeeded(bridge->start()));
    }
    int linesWith(const std::string& words) const
    {
        return static_cast<int>(std::count_if(log.begin(), log.end(),
                                              [&](const std::string& l) { return l.find(words) != l.npos; }));
    }
    std::string logText() const
    {
        std::string all;
        for (const std::string& l : log)
            all += l + "\n";
        return all;
    }

    QTemporaryDir folder;
    SimLine* line;
    std::vector<std::string> log;
    std::optional<ReadbackWatch> watch;
    std::unique_ptr<RegisterService> service;
    std::unique_ptr<MqttBridge> bridge;
};

std::optional<qint64> valueIn(const std::string& stateJson)
{
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(stateJson)).object();
    return o.value("value").isDouble() ? std::optional(o.value("value").toInteger()) : std::nullopt;
}

bool onlineIn(const std::string& stateJson)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(stateJson)).object().value("online").toBool();
}

bool saw(const TestClient& client, const std::string& topic, const std::string& payload)
{
    for (const auto& m : client.on(topic))
        if (m.payload == payload)
            return true;
    return false;
}

class MqttService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { broker = new Broker(); }
    static void TearDownTestSuite() { delete broker; }
    static Broker* broker;

    // The node is up on the broker: its availability and state have been published.
    static void waitOnline(Node& node, TestClient& watcher)
    {
        const Topics& t = node.bridge->topics();
        watcher.subscribe("tavolin/" + t.node + "/#");
        ASSERT_TRUE(waitUntil([&] {
            return saw(watcher, t.availability(), "online") && !watcher.on(t.state()).empty();
        })) << node.logText();
    }
};
Broker* MqttService::broker = nullptr;

QJsonObject jsonOf(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Every retained message under a filter, as a subscriber arriving now reads them. The broker
// sends a subscription's retained messages before anything published after it on the same
// connection: a marker of the reader's own, back, says all of them have come.
std::vector<TestClient::Message> retainedUnder(int port, const std::string& filter)
{
    TestClient reader(port);
    reader.subscribe(filter);
    const std::string marker = "tavolin-test/marker";
    reader.subscribe(marker);
    reader.publish(marker, "end");
    waitUntil([&] { return !reader.on(marker).empty(); });
    std::vector<TestClient::Message> all;
    for (const auto& m : reader.messages())
        if (m.retained)
            all.push_back(m);
    return all;
}

TEST_F(MqttService, AnnouncesOneDeviceAndAgainAfterAPauseWhenTheHubIsBack)
{
    Node node("disc", plain(broker->port()), [](MqttBridge::Options& o) {
        o.id = "ID1";
        o.birthDelayMaxMs = 400;
    });
    TestClient hub(broker->port());
    waitOnline(node, hub);
    hub.subscribe("homeassistant/#");
    const std::string topic = "homeassistant/device/tavolin_ID1/config";
    ASSERT_TRUE(waitUntil([&] { return !hub.on(topic).empty(); })) << node.logText();
    const QJsonObject c = jsonOf(hub.on(topic).back().payload);
    EXPECT_EQ(retainedUnder(broker->port(), topic).size(), 1u);
    EXPECT_EQ(c["dev"].toObject()["ids"].toArray().first().toString(), "tavolin_ID1");
    EXPECT_EQ(c["dev"].toObject()["name"].toString(), "Tavolin disc");
    EXPECT_EQ(c["avty_t"].toString(), "tavolin/disc/availability");
    const QJsonObject cmps = c["cmps"].toObject();
    EXPECT_EQ(cmps.size(), 8);
    EXPECT_EQ(cmps["bit7"].toObject()["uniq_id"].toString(), "tavolin_ID1_bit7");
    EXPECT_EQ(cmps["bit7"].toObject()["cmd_t"].toString(), "tavolin/disc/bit/7/set");

    // The hub's birth: the config again, once, after a pause of at most the delay.
    hub.clear();
    QElapsedTimer since;
    since.start();
    hub.publish("homeassistant/status", "online");
    ASSERT_TRUE(waitUntil([&] { return !hub.on(topic).empty(); }, 2000));
    EXPECT_LT(since.elapsed(), 1000);
    waitUntil([] { return false; }, 500);
    std::size_t configs = 0;
    for (const auto& m : hub.messages())
        configs += m.topic.rfind("homeassistant/device/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(configs, 1u);
}

// With the chain read back, the device has its problem sensor, and the state it reads says
// each change confirmed once its repeat has answered; a bit that does not latch turns it on.
TEST_F(MqttService, TheChainsAnswerReachesTheProblemSensorsTopic)
{
    for (const bool sound : {true, false}) {
        SCOPED_TRACE(sound ? "sound" : "bit 2 does not latch");
        const std::string name = sound ? "answers" : "misses";
        Node node(
            name, plain(broker->port()), [&](MqttBridge::Options& o) { o.id = name; }, 8, {},
            ChainModel::Options{.fault = sound ? ChainModel::Fault::None : ChainModel::Fault::StuckBit,
                                .stuckBit = 2});
        TestClient hub(broker->port());
        waitOnline(node, hub);
        hub.subscribe("homeassistant/device/tavolin_" + name + "/config");
        ASSERT_TRUE(
            waitUntil([&] { return !hub.on("homeassistant/device/tavolin_" + name + "/config").empty(); }));
        const QJsonObject problem =
            jsonOf(hub.on("homeassistant/device/tavolin_" + name + "/config").back().payload)["cmps"]
                .toObject()["problem"]
                .toObject();
        EXPECT_EQ(problem["stat_t"].toString().toStdString(), "tavolin/" + name + "/state");
        hub.publish("tavolin/" + name + "/set", "0x0F");
        const std::string state = "tavolin/" + name + "/state";
        ASSERT_TRUE(waitUntil([&] {
            const auto seen = hub.on(state);
            return !seen.empty() && jsonOf(seen.back().payload)["value"].toInt() == 0x0F &&
                   !jsonOf(seen.back().payload)["confirmed"].isNull();
        })) << node.logText();
        const QJsonObject last = jsonOf(hub.on(state).back().payload);
        EXPECT_EQ(last["confirmed"].toBool(), sound);
        EXPECT_EQ(last["mismatch"].toArray(), sound ? QJsonArray() : QJsonArray{2});
    }
}

TEST_F(MqttService, AvailabilityAndStateAreRetained)
{
    Node node("retained", plain(broker->port()));
    {
        TestClient first(broker->port());
        waitOnline(node, first);
    }
    TestClient late(broker->port());
    late.subscribe("tavolin/retained/#");
    ASSERT_TRUE(waitUntil([&] { return late.on("tavolin/retained/state").size() == 1; }));
    const auto availability = late.on("tavolin/retained/availability");
    ASSERT_EQ(availability.size(), 1u);
    EXPECT_EQ(availability[0].payload, "online");
    EXPECT_TRUE(availability[0].retained);
    const auto state = late.on("tavolin/retained/state")[0];
    EXPECT_TRUE(state.retained);
    EXPECT_EQ(state.payload, stateJson(node.service->state()).toStdString());
}

TEST_F(MqttService, CommandsLatchInTurnAndTheirStateIsPublished)
{
    Node node("cmd", plain(broker->port()));
    TestClient client(broker->port());
    waitOnline(node, client);
    struct Case {
        std::string topic, payload;
        int expected;
    };
    const Case cases[] = {
        {"set", "0xA5", 0xA5},
        {"bit/1/set", "ON", 0xA7},
        {"bit/7/set", "OFF", 0x27},
        {"bit/1/set", "ON", 0x27},
        {"set", "0b11", 3},
        {"set", " 200\n", 200},
        {"bit/0/set", "ON", 201},
        {"set", "0", 0},
        // A tool's newline or spaces at either end, alike on both kinds of command.
        {"bit/2/set", "ON\n", 4},
        {"bit/2/set", " \tOFF\r\n", 0},
    };
    std::size_t latches = 0;
    for (const Case& c : cases) {
        client.clear();
        client.publish("tavolin/cmd/" + c.topic, c.payload);
        ++latches;
        ASSERT_TRUE(waitUntil([&] {
            const auto states = client.on("tavolin/cmd/state");
            return !states.empty() && valueIn(states.back().payload) == c.expected;
        })) << c.topic
            << " " << c.payload << "\n"
            << node.logText();
        EXPECT_EQ(node.line->latched().size(), latches);
        EXPECT_EQ(node.line->latched().back(), c.expected) << c.topic << " " << c.payload;
    }
    // Each bit's retained switch state follows: a new subscriber sees the last value.
    TestClient late(broker->port());
    late.subscribe("tavolin/cmd/bit/+");
    ASSERT_TRUE(waitUntil([&] { return late.messages().size() == 8; }));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(late.on("tavolin/cmd/bit/" + std::to_string(i)).at(0).payload, "OFF");

    // Many at once: one latch each, in the order sent, none lost.
    for (int v = 1; v <= 20; ++v)
        client.publish("tavolin/cmd/set", std::to_string(v));
    ASSERT_TRUE(waitUntil([&] { return node.line->latched().size() == latches + 20; })) << node.logText();
    const auto all = node.line->latched();
    for (int v = 1; v <= 20; ++v)
        EXPECT_EQ(all[latches + v - 1], v);
}

// The table every face reads values by, each as a set payload: latched in turn, or logged
// with the table's reason.
TEST_F(MqttService, SetReadsValuesAsEveryFaceDoes)
{
    Node node("values", plain(broker->port()));
    TestClient client(broker->port());
    waitOnline(node, client);
    std::vector<int> expected;
    for (const ValueCase& c : kValueCases) {
        client.publish("tavolin/values/set", c.text);
        if (c.value)
            expected.push_back(static_cast<int>(*c.value));
    }
    client.publish("tavolin/values/set", "0x42");  // latched once every command before it is done
    expected.push_back(0x42);
    ASSERT_TRUE(waitUntil([&] { return node.line->latched().size() == expected.size(); })) << node.logText();
    EXPECT_EQ(node.line->latched(), expected);
    for (const ValueCase& c : kValueCases)
        if (!c.value) {
            EXPECT_EQ(node.linesWith("MQTT: ignored tavolin/values/set \"" + c.text + "\": " + c.reason), 1)
                << c.text << "\n"
                << node.logText();
        }
}

TEST_F(MqttService, ARetainedCommandIsNeverApplied)
{
    {
        TestClient earlier(broker->port());
        earlier.publish("tavolin/replay/set", "0x55", true);
        earlier.publish("tavolin/replay/bit/3/set", "ON", true);
    }
    Node node("replay", plain(broker->port()));
    TestClient client(broker->port());
    waitOnline(node, client);
    client.publish("tavolin/replay/set", "1");
    ASSERT_TRUE(waitUntil([&] { return !node.line->latched().empty(); }));
    EXPECT_EQ(node.line->latched(), std::vector<int>{1});
    EXPECT_EQ(node.linesWith("ignored a retained command"), 2) << node.logText();
    client.publish("tavolin/replay/set", "", true);  // the broker forgets them
    client.publish("tavolin/replay/bit/3/set", "", true);
}

TEST_F(MqttService, BadCommandsAreLoggedOnceEachAndIgnored)
{
    Node node("bad", plain(broker->port()));
    TestClient client(broker->port());
    waitOnline(node, client);
    const std::pair<std::string, std::string> bad[] = {
        {"set", "abc"},
        {"set", "0x100"},
        {"set", ""},
        {"set", "-1"},
        {"set", "0x"},
        {"set", "1 2"},
        {"bit/0/set", "on"},
        {"bit/0/set", "1"},
        {"bit/8/set", "ON"},
        {"bit/07/set", "ON"},
        {"bit/x/set", "ON"},
        {"set", "7\nforged line"},
        {"interlock/nope/set", "Off"},
    };
    for (const auto& [topic, payload] : bad)
        client.publish("tavolin/bad/" + topic, payload);
    client.publish("tavolin/bad/set", "9");  // after them in the one order: applied once they are done
    ASSERT_TRUE(waitUntil([&] { return !node.line->latched().empty(); }));
    EXPECT_EQ(node.line->latched(), std::vector<int>{9});
    EXPECT_EQ(node.linesWith("MQTT: ignored tavolin/bad/"), static_cast<int>(std::size(bad)))
        << node.logText();
    EXPECT_EQ(node.linesWith("tavolin/bad/bit/8/set: not a bit of this 8-bit register"), 1) << node.logText();
    EXPECT_EQ(node.linesWith("tavolin/bad/interlock/nope/set: no interlock nope on this board (it has none)"),
              1)
        << node.logText();
    for (const std::string& line : node.log)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// What the log quotes of a command is escaped: a payload's 0xFF, quotes and line breaks,
// and a topic's own quote, backslash or bidi override, cannot reach the journal as they are.
TEST_F(MqttService, TheLogEscapesWhatItQuotes)
{
    Node node("esc", plain(broker->port()));
    TestClient client(broker->port());
    waitOnline(node, client);
    client.publish("tavolin/esc/set", "\xFF\"x\\\n");
    client.publish("tavolin/esc/bit/0/set", "\xE2\x80\xAE"
                                            "NO");
    client.publish("tavolin/esc/bit/\"x\\/set", "ON");
    client.publish("tavolin/esc/set", "1");
    ASSERT_TRUE(waitUntil([&] { return !node.line->latched().empty(); })) << node.logText();
    for (const char* line : {
             "MQTT: ignored tavolin/esc/set \"\\xFF\\\"x\\\\\\x0A\": ",
             "MQTT: ignored tavolin/esc/bit/0/set \"\\xE2\\x80\\xAENO\": not ON or OFF",
             "MQTT: ignored tavolin/esc/bit/\\\"x\\\\/set: not a bit of this 8-bit register",
         })
        EXPECT_EQ(node.linesWith(line), 1) << line << "\n" << node.logText();
    for (const std::string& line : node.log)
        for (const unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
}

TEST_F(MqttService, ReconnectsAfterTheBrokerRestartsAndPublishesAgain)
{
    Broker own;
    Node node("restart", plain(own.port()));
    {
        TestClient client(own.port());
        waitOnline(node, client);
        client.publish("tavolin/restart/set", "0x3C");
        ASSERT_TRUE(waitUntil([&] { return node.line->latched().size() == 1; }));
    }
    own.stop();
    QElapsedTimer since;
    since.start();
    own.start();  // forgot everything: nothing retained survives
    TestClient client(own.port());
    client.subscribe("tavolin/restart/#");
    client.subscribe("homeassistant/device/tavolin_restart/config");
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto states = client.on("tavolin/restart/state");
            return saw(client, "tavolin/restart/availability", "online") && !states.empty() &&
                   valueIn(states.back().payload) == 0x3C &&
                   !client.on("homeassistant/device/tavolin_restart/config").empty();
        },
        10000))
        << node.logText();
    EXPECT_LT(since.elapsed(), 10000);
    EXPECT_EQ(node.linesWith("MQTT: lost the connection"), 1) << node.logText();
    // Commands work on the new connection.
    client.publish("tavolin/restart/bit/0/set", "ON");
    EXPECT_TRUE(
        waitUntil([&] { return node.line->latched().size() == 2 && node.line->latched()[1] == 0x3D; }));
}

TEST_F(MqttService, APortThatGoesAwayIsOfflineAndOnlineAgainWithItsState)
{
    Node node("unplug", plain(broker->port()));
    TestClient client(broker->port());
    waitOnline(node, client);
    client.publish("tavolin/unplug/set", "0x0F");
    ASSERT_TRUE(waitUntil([&] {
        const auto states = client.on("tavolin/unplug/state");
        return !states.empty() && valueIn(states.back().payload) == 0x0F;
    }));
    client.clear();
    // The adapter is pulled out in the middle of the next transfer.
    node.line->failAt("write", node.line->count("write") + 3, SerialError(5, "Input/output error"));
    client.publish("tavolin/unplug/set", "0xF0");
    ASSERT_TRUE(waitUntil([&] { return saw(client, "tavolin/unplug/availability", "offline"); }))
        << node.logText();
    // Back a second later: online, the last value sent again, and the state with it.
    ASSERT_TRUE(waitUntil([&] { return saw(client, "tavolin/unplug/availability", "online"); }, 5000))
        << node.logText();
    ASSERT_TRUE(waitUntil([&] {
        const auto states = client.on("tavolin/unplug/state");
        return !states.empty() && onlineIn(states.back().payload) && valueIn(states.back().payload) == 0x0F &&
               node.line->latched().back() == 0x0F;
    })) << node.logText();
    const auto states = client.on("tavolin/unplug/state");
    EXPECT_FALSE(onlineIn(states.front().payload)) << states.front().payload;
}

Board motorBoard(int bits = 8)
{
    BoardConfig c;
    c.bits = bits;
    const auto out = [](int bit, const char* name, OutputKind kind = OutputKind::Switch) {
        OutputConfig o;
        o.bit = bit;
        o.name = name;
        o.kind = kind;
        return o;
    };
    OutputConfig pump = out(0, "Pump"), gate = out(5, "Gate", OutputKind::Button);
    pump.active = ActiveLevel::Low;
    gate.pulseMs = 150;
    c.outputs = {pump, gate, out(6, "Up"), out(7, "Down")};
    c.interlocks = {{"motor", {6, 7}, 150}};
    return Board(c);
}

// The outputs' own words on MQTT: on and off after their active level, pulses, interlocks.
TEST_F(MqttService, OutputsAreSwitchedPulsedAndKeptApartByTheirInterlock)
{
    Node node("outs", plain(broker->port()), [](MqttBridge::Options& o) { o.board = motorBoard(); });
    TestClient client(broker->port());
    waitOnline(node, client);
    struct Case {
        std::string topic, payload;
        std::vector<int> latches;  // what the register latches for it, in order
        int apartMs;               // at least this long between its first latch and its last
        std::string log;           // the line it is refused with, nothing latched
    };
    const Case cases[] = {
        {"bit/0/set", "ON", {0x00}, 0, ""},  // active low: on at 0
        {"bit/0/set", "OFF", {0x01}, 0, ""},
        {"bit/5/pulse", "", {0x21, 0x01}, 140, ""},  // the button's own length
        {"bit/5/set", "ON", {0x21, 0x01}, 140, ""},  // a button's on is its press
        {"bit/0/pulse", "60", {0x00, 0x01}, 50, ""},
        {"bit/0/pulse",
         "",
         {},
         0,
         "MQTT: ignored tavolin/outs/bit/0/pulse \"\": a pulse of Pump needs its length"},
        {"bit/0/pulse", "soon", {}, 0, "not a length in milliseconds"},
        {"interlock/motor/set", "Up", {0x41}, 0, ""},
        // The other member: Up off, the dead time, then Down on.
        {"interlock/motor/set", "Down", {0x01, 0x81}, 140, ""},
        {"bit/6/set", "ON", {0x01, 0x41}, 140, ""},
        {"interlock/motor/set", "Off", {0x01}, 0, ""},
        {"set", "0xC1", {}, 0, "MQTT: refused tavolin/outs/set \"0xC1\": "},
        {"interlock/motor/set", "Sideways", {}, 0, "not Off nor the name of one of its outputs"},
        {"interlock/door/set", "Off", {}, 0, "no interlock door on this board (its interlocks: motor)"},
    };
    for (const Case& c : cases) {
        const std::size_t before = node.line->latched().size();
        const int lines = node.linesWith(c.log.empty() ? "\x01" : c.log);
        client.clear();
        QElapsedTimer since;
        since.start();
        client.publish("tavolin/outs/" + c.topic, c.payload);
        if (c.latches.empty()) {
            ASSERT_TRUE(waitUntil([&] { return node.linesWith(c.log) == lines + 1; })) << c.topic << "\n"
                                                                                       << node.logText();
            waitUntil([] { return false; }, 200);
            EXPECT_EQ(node.line->latched().size(), before) << c.topic << " " << c.payload;
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return node.line->latched().size() >= before + c.latches.size(); }))
            << c.topic << " " << c.payload << "\n"
            << node.logText();
        EXPECT_GE(since.elapsed(), c.apartMs) << c.topic << " " << c.payload;
        const auto all = node.line->latched();
        EXPECT_EQ(std::vector<int>(all.begin() + before, all.end()), c.latches)
            << c.topic << " " << c.payload;
    }
    // What the hub reads: each output's own on/off, the interlock's choice.
    TestClient late(broker->port());
    late.subscribe("tavolin/outs/bit/+");
    late.subscribe("tavolin/outs/interlock/+");
    ASSERT_TRUE(waitUntil([&] { return late.messages().size() == 9; }));
    EXPECT_EQ(late.on("tavolin/outs/bit/0").at(0).payload, "OFF");  // bit 0 is 1: off, active low
    EXPECT_EQ(late.on("tavolin/outs/bit/6").at(0).payload, "OFF");
    EXPECT_EQ(late.on("tavolin/outs/interlock/motor").at(0).payload, "Off");
    client.publish("tavolin/outs/bit/0/set", "ON");
    ASSERT_TRUE(waitUntil([&] {
        const auto bit0 = client.on("tavolin/outs/bit/0");
        return !bit0.empty() && bit0.back().payload == "ON";
    }));
}

// The state after a restart: the start-up latches the remembered value first, and only then
// does the broker hear of it.
TEST_F(MqttService, TheFirstStateFollowsTheStartUpsLatch)
{
    QTemporaryDir folder;
    {
        Node first("first", plain(broker->port()), {}, 8, folder.path());
        TestClient client(broker->port());
        waitOnline(first, client);
        client.publish("tavolin/first/set", "0x5A");
        ASSERT_TRUE(waitUntil([&] { return first.line->latched().size() == 1; }));
        first.service->stop([] {});
        waitUntil([] { return false; }, 100);
    }
    TestClient watcher(broker->port());
    watcher.subscribe("tavolin/first/state");
    // Connected before the port opens, so that nothing but the rule holds the state back.
    auto sim = std::make_unique<SimLine>();
    SimLine* line = sim.get();
    std::vector<std::string> log;
    RegisterService service(std::move(sim),
                            {"/dev/ttyUSB0", "115200,N,8,1", 8, true, folder.path().toStdString(),
                             [&](const std::string& l) { log.push_back(l); }});
    MqttBridge::Options options;
    options.broker = plain(broker->port());
    options.node = "first";
    options.log = [&](const std::string& l) { log.push_back(l); };
    MqttBridge bridge(service, options);
    ASSERT_TRUE(succeeded(bridge.start()));
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(log.begin(), log.end(),
                           [](const std::string& l) { return l.rfind("MQTT: connected", 0) == 0; });
    }));
    ASSERT_TRUE(succeeded(service.start()));
    const auto firstOnline = [&]() -> std::optional<QJsonObject> {
        for (const auto& m : watcher.on("tavolin/first/state"))
            if (!m.retained && onlineIn(m.payload))  // not the last run's
                return jsonOf(m.payload);
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return firstOnline().has_value(); }));
    EXPECT_EQ((*firstOnline())["value"].toInt(), 0x5A);
    EXPECT_EQ((*firstOnline())["seq"].toInt(), 1) << "published before the start-up's latch";
    EXPECT_EQ(line->latched(), std::vector<int>{0x5A});
}

std::size_t indexOf(const std::vector<TestClient::Message>& all,
                    const std::function<bool(const TestClient::Message&)>& is, bool last = false)
{
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < all.size(); ++k)
        if (is(all[k]) && (last || !found))
            found = k;
    return found.value_or(all.size());
}

// An earlier version's switch configs, one a bit of a 16-bit register, under the node's
// name and under the name it had before: moved into the device config where the entity is
// the same, and none of them left on the broker.
TEST_F(MqttService, MovingOverLeavesNoRetainedConfigBehind)
{
    Broker own;
    {
        TestClient earlier(own.port());
        for (const std::string node : {"mig", "OLDSERIAL"})
            for (int i = 0; i < 16; ++i) {
                const std::string uid = "tavolin_" + node + "_bit" + std::to_string(i);
                earlier.publish(Topics::entityDiscovery(node, i),
                                R"({"unique_id": ")" + uid + R"(", "name": "Bit"})", true);
            }
        for (int i = 0; i < 16; ++i)
            earlier.publish("tavolin/mig/bit/" + std::to_string(i), "OFF", true);
    }
    TestClient hub(own.port());
    hub.subscribe("homeassistant/#");
    hub.clear();
    Node node("mig", plain(own.port()), [](MqttBridge::Options& o) { o.formerNodes = {"OLDSERIAL"}; });
    ASSERT_TRUE(waitUntil([&] { return node.linesWith("MQTT: cleared 40 retained message(s)") == 1; }))
        << node.logText();
    const auto isMigrate = [](const TestClient::Message& m) {
        return m.payload.find("migrate_discovery") != std::string::npos;
    };
    const auto isDevice = [](const TestClient::Message& m) {
        return m.topic == "homeassistant/device/tavolin_mig/config";
    };
    const auto isClear = [](const TestClient::Message& m) { return m.payload.empty(); };
    ASSERT_TRUE(waitUntil([&] {
        const auto all = hub.messages();
        return std::count_if(all.begin(), all.end(), isClear) == 32;
    }));
    const auto seen = hub.messages();
    // Only the entities that stay the same move: the node's own switches of bits 0 to 7.
    std::set<std::string> migrated;
    for (const auto& m : seen)
        if (isMigrate(m))
            migrated.insert(m.topic);
    std::set<std::string> expected;
    for (int i = 0; i < 8; ++i)
        expected.insert(Topics::entityDiscovery("mig", i));
    EXPECT_EQ(migrated, expected) << node.logText();
    // In Home Assistant's order: told they move, the device config, then cleared.
    EXPECT_LT(indexOf(seen, isMigrate, true), indexOf(seen, isDevice));
    EXPECT_LT(indexOf(seen, isDevice), indexOf(seen, isClear));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), isClear), 32);

    const auto kept = retainedUnder(own.port(), "homeassistant/#");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].topic, "homeassistant/device/tavolin_mig/config");
    EXPECT_EQ(jsonOf(kept[0].payload)["cmps"].toObject().size(), 8);
    EXPECT_EQ(retainedUnder(own.port(), "tavolin/mig/bit/+").size(), 8u);
}

// Every kind Home Assistant files under switch (a switch, an outlet) is told it moves; a light
// or a button is another platform, whose entity cannot move, and is only cleared.
TEST_F(MqttService, EverySwitchPlatformKindIsMigrated)
{
    Broker own;
    {
        TestClient earlier(own.port());
        for (int i = 0; i < 4; ++i)
            earlier.publish(
                Topics::entityDiscovery("kinds", i),
                R"({"unique_id": "tavolin_kinds_bit)" + std::to_string(i) + R"(", "name": "Bit"})", true);
    }
    BoardConfig c;
    c.bits = 4;
    const OutputKind kinds[] = {OutputKind::Outlet, OutputKind::Light, OutputKind::Switch,
                                OutputKind::Button};
    for (int i = 0; i < 4; ++i) {
        OutputConfig o;
        o.bit = i;
        o.name = "Out " + std::to_string(i);
        o.kind = kinds[i];
        o.pulseMs = kinds[i] == OutputKind::Button ? 500 : 0;
        c.outputs.push_back(o);
    }
    TestClient hub(own.port());
    hub.subscribe("homeassistant/#");
    Node node(
        "kinds", plain(own.port()), [&](MqttBridge::Options& o) { o.board = Board(c); }, 4);
    ASSERT_TRUE(waitUntil([&] { return node.linesWith("MQTT: cleared 4 retained message(s)") == 1; }))
        << node.logText();
    ASSERT_TRUE(waitUntil([&] {
        const auto all = hub.messages();
        return std::count_if(all.begin(), all.end(), [](const auto& m) { return m.payload.empty(); }) == 4;
    }));
    std::set<std::string> migrated;
    for (const auto& m : hub.messages())
        if (m.payload.find("migrate_discovery") != std::string::npos) {
            EXPECT_EQ(jsonOf(m.payload), QJsonObject({{"migrate_discovery", true}})) << m.payload;
            EXPECT_FALSE(m.retained) << m.topic;
            migrated.insert(m.topic);
        }
    EXPECT_EQ(migrated, (std::set<std::string>{Topics::entityDiscovery("kinds", 0),
                                               Topics::entityDiscovery("kinds", 2)}));
    EXPECT_EQ(node.linesWith("2 moved into the device's config"), 1) << node.logText();
}

// What the broker retains after a restart with fewer bits, another node name and an interlock
// taken out of the file: the node's own topics and its device config, nothing else; and no
// start reads the node's own states back as commands.
TEST_F(MqttService, AfterARestartTheBrokerHoldsOnlyWhatTheServiceMeans)
{
    Broker own;
    QTemporaryDir state;
    const auto run = [&](const char* name, int bits, bool pair) {
        BoardConfig c = [&] {
            BoardConfig b;
            b.bits = bits;
            const auto out = [](int bit, const char* n) {
                OutputConfig o;
                o.bit = bit;
                o.name = n;
                return o;
            };
            b.outputs = {out(1, "Left"), out(2, "Right"), out(6, "Up"), out(7, "Down")};
            b.interlocks = {{"motor", {6, 7}, 0}};
            if (pair)
                b.interlocks.push_back({"pair", {1, 2}, 0});
            return b;
        }();
        return std::make_unique<Node>(
            name, plain(own.port()),
            [&, c](MqttBridge::Options& o) {
                o.id = "PORTX";
                o.board = Board(c);
                o.nodeMemory = (state.path() + "/ttyUSB0.node").toStdString();
            },
            bits, state.path());
    };
    {
        auto first = run("before", 16, true);
        TestClient client(own.port());
        waitOnline(*first, client);
        client.publish("tavolin/before/set", "0xFF43");
        ASSERT_TRUE(waitUntil([&] {
            return !client.on("tavolin/before/interlock/pair").empty() &&
                   !client.on("tavolin/before/bit/15").empty();
        })) << first->logText();
        // The name is remembered once the first sweep is done, which may be after the states.
        const QString memory = state.path() + "/ttyUSB0.node";
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(memory); }, 20000)) << first->logText();
        first->bridge.reset();  // a crash: its Will, its claim left
    }
    auto second = run("after", 8, false);
    // The newcomer first waits out the crashed holder's claim (its Will, or no answer to the
    // probe), then sweeps: a loaded sanitized run takes longer than the default limit allows.
    ASSERT_TRUE(waitUntil([&] { return second->linesWith("of the node's former name before") == 1; }, 20000))
        << second->logText();
    TestClient late(own.port());
    late.subscribe("tavolin/after/state");
    late.subscribe("homeassistant/device/tavolin_PORTX/config");
    ASSERT_TRUE(waitUntil([&] {
        return !late.on("tavolin/after/state").empty() &&
               !late.on("homeassistant/device/tavolin_PORTX/config").empty();
    }));
    EXPECT_EQ(second->linesWith("ignored"), 0) << second->logText();
    std::set<std::string> kept;
    for (const char* filter : {"tavolin/#", "homeassistant/#"})
        for (const auto& m : retainedUnder(own.port(), filter))
            kept.insert(m.topic);
    std::set<std::string> meant{"tavolin/after/state", "tavolin/after/availability", "tavolin/after/claim",
                                "tavolin/after/interlock/motor", "homeassistant/device/tavolin_PORTX/config"};
    for (int i = 0; i < 8; ++i)
        meant.insert("tavolin/after/bit/" + std::to_string(i));
    EXPECT_EQ(kept, meant) << second->logText();
    // The next start under the same name finds nothing of another to clear.
    second.reset();
    TestClient watcher(own.port());
    watcher.subscribe("homeassistant/device/tavolin_PORTX/config");
    auto third = run("after", 8, false);
    waitOnline(*third, watcher);
    // Its device config goes out as its sweep ends, with anything of a former name cleared.
    ASSERT_TRUE(waitUntil([&] {
        const auto configs = watcher.on("homeassistant/device/tavolin_PORTX/config");
        return std::any_of(configs.begin(), configs.end(), [](const auto& m) { return !m.retained; });
    })) << third->logText();
    EXPECT_EQ(third->linesWith("former name"), 0) << third->logText();
    EXPECT_EQ(third->linesWith("ignored"), 0) << third->logText();
}

TEST_F(MqttService, FewerBitsLeaveNothingOfTheOthers)
{
    Broker own;
    for (const int bits : {16, 8}) {
        Node node("wide", plain(own.port()), {}, bits);
        TestClient watcher(own.port());
        waitOnline(node, watcher);
        watcher.subscribe("homeassistant/device/#");
        watcher.publish("tavolin/wide/set", bits == 16 ? "0xFFFF" : "0xFF");
        ASSERT_TRUE(waitUntil([&] { return node.line->latched().size() == 1; }));
        ASSERT_TRUE(waitUntil([&] {
            const auto c = watcher.on("homeassistant/device/tavolin_wide/config");
            return !c.empty() && jsonOf(c.back().payload)["cmps"].toObject().size() == bits;
        })) << node.logText();
    }
    // The last node's clears went out on its own connection: the broker may take them a little
    // after the reader's subscription.
    std::vector<TestClient::Message> kept;
    waitUntil([&] { return (kept = retainedUnder(own.port(), "homeassistant/#")).size() == 1; });
    ASSERT_EQ(kept.size(), 1u);
    const QJsonObject cmps = jsonOf(kept[0].payload)["cmps"].toObject();
    EXPECT_EQ(cmps.size(), 8);
    EXPECT_FALSE(cmps.contains("bit8"));
    const auto bits = retainedUnder(own.port(), "tavolin/wide/bit/+");
    EXPECT_EQ(bits.size(), 8u);
    for (const auto& m : bits)
        EXPECT_LT(std::stoi(m.topic.substr(m.topic.rfind('/') + 1)), 8) << m.topic;
}

// Two services given one node name on one broker: the one that holds it keeps it, the
// newcomer says so once and waits off the client id, and takes the name only once the holder
// has gone; the two never take the client id from each other.
TEST_F(MqttService, TheFirstHolderKeepsItsNodeName)
{
    const auto port = [](const char* id) {
        return [id](MqttBridge::Options& o) {
            o.id = id;  // two adapters: two services, one name
            o.retry = {200, 1600};
        };
    };
    Node first("twin", plain(broker->port()), port("PORT1"));
    TestClient watcher(broker->port());
    waitOnline(first, watcher);
    watcher.clear();
    Node second("twin", plain(broker->port()), port("PORT2"));
    ASSERT_TRUE(waitUntil([&] { return second.linesWith("is held by another service") == 1; }))
        << second.logText();
    const std::string held = *std::find_if(second.log.begin(), second.log.end(), [](const std::string& l) {
        return l.find("is held by another service") != l.npos;
    });
    for (const char* words :
         {"tavolin_twin", "PORT1 on ", "node name twin", "--name", "node in its config file"})
        EXPECT_NE(held.find(words), std::string::npos) << words << ": " << held;
    // Four times the longest wait: nobody connects again, the holder stays online.
    waitUntil([] { return false; }, 6400);
    EXPECT_EQ(first.linesWith("MQTT: connected"), 1) << first.logText();
    EXPECT_EQ(second.linesWith("MQTT: connected"), 0) << second.logText();
    EXPECT_EQ(second.linesWith("is held by another service"), 1) << second.logText();
    for (const char* words : {"to another connection", "held by", "not a Tavolin"})
        EXPECT_EQ(first.linesWith(words), 0) << words << "\n" << first.logText();
    EXPECT_TRUE(watcher.on("tavolin/twin/availability").empty()) << "the holder's availability moved";
    // Commands land on the holder's register only.
    watcher.publish("tavolin/twin/set", "0x11");
    ASSERT_TRUE(waitUntil([&] { return first.line->latched() == std::vector<int>{0x11}; }))
        << first.logText();
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(second.line->latched().empty());
    // The holder goes: the one that waited takes over, and the commands follow it. Its online
    // comes after its subscriptions on the one connection: a command before it would be lost.
    first.bridge->stop();
    ASSERT_TRUE(waitUntil([&] { return second.linesWith("MQTT: connected") == 1; })) << second.logText();
    ASSERT_TRUE(waitUntil([&] { return saw(watcher, "tavolin/twin/availability", "online"); }))
        << second.logText();
    watcher.publish("tavolin/twin/set", "0x22");
    ASSERT_TRUE(waitUntil([&] { return second.line->latched() == std::vector<int>{0x22}; }))
        << second.logText();
    EXPECT_EQ(first.line->latched(), std::vector<int>{0x11});
}

// A holder whose node is lost without a word (SIGKILL, a cut cable) leaves its claim: the
// next service of the same port takes its own name back at once, another waits for the Will.
TEST_F(MqttService, AClaimLeftBehindIsTheSameServicesOwnAfterARestart)
{
    const auto quick = [](MqttBridge::Options& o) {
        o.id = "PORT3";
        o.retry = {200, 1600};
    };
    {
        TestClient earlier(broker->port());
        Node dead("phoenix", plain(broker->port()), quick);
        waitOnline(dead, earlier);
        dead.bridge.reset();  // gone without its offline or a cleared claim
    }
    QElapsedTimer since;
    since.start();
    Node again("phoenix", plain(broker->port()), quick);
    ASSERT_TRUE(waitUntil([&] { return again.linesWith("MQTT: connected") == 1; })) << again.logText();
    EXPECT_LT(since.elapsed(), MqttClient::kAnswerMs) << "waited for its own claim to be answered";
    EXPECT_EQ(again.linesWith("held by"), 0) << again.logText();
}

// A client that is not a Tavolin connects with the node's client id: the holder says so once,
// takes its id back, and keeps it.
TEST_F(MqttService, AForeignClientTakingTheIdIsToldOnceAndTheHolderComesBack)
{
    Node holder("seized", plain(broker->port()), [](MqttBridge::Options& o) {
        o.id = "PORT4";
        o.retry = {200, 1600};
    });
    TestClient watcher(broker->port());
    waitOnline(holder, watcher);
    watcher.clear();
    {
        TestClient intruder(broker->port(), {}, "tavolin_seized");
        ASSERT_TRUE(waitUntil([&] { return holder.linesWith("not a Tavolin service") == 1; }))
            << holder.logText();
        ASSERT_TRUE(waitUntil([&] { return holder.linesWith("MQTT: connected") == 2; })) << holder.logText();
        // Online again after its subscriptions on the one connection: a command now is heard.
        ASSERT_TRUE(waitUntil([&] { return saw(watcher, "tavolin/seized/availability", "online"); }))
            << holder.logText();
    }
    const std::string told = *std::find_if(holder.log.begin(), holder.log.end(), [](const std::string& l) {
        return l.find("not a Tavolin service") != l.npos;
    });
    EXPECT_NE(told.find("tavolin_seized"), std::string::npos) << told;
    watcher.publish("tavolin/seized/set", "0x33");
    ASSERT_TRUE(waitUntil([&] { return holder.line->latched() == std::vector<int>{0x33}; }))
        << holder.logText();
    EXPECT_EQ(holder.linesWith("to another connection"), 0) << holder.logText();
}

class MqttTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs = new TestCertificates();
        broker = new Broker(certs->tls);
    }
    static void TearDownTestSuite()
    {
        delete broker;
        delete certs;
    }
    static BrokerAddress address(const std::string& host, int port, const std::string& caFile,
                                 const std::string& password = TestCertificates::kPassword)
    {
        BrokerAddress a;
        a.tls = true;
        a.host = host;
        a.port = port;
        a.user = TestCertificates::kUser;
        a.password = password;
        a.caFile = caFile;
        return a;
    }
    static TestCertificates* certs;
    static Broker* broker;
};
TestCertificates* MqttTls::certs = nullptr;
Broker* MqttTls::broker = nullptr;

TEST_F(MqttTls, ConnectsWithTheBrokersCaAndALogin)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string name = host[0] == 'l' ? "tls-name" : "tls-ip";
        Node node(name, address(host, broker->port(), certs->caFile));
        TestClient hub(broker->port(), {certs->caFile, TestCertificates::kUser, TestCertificates::kPassword});
        hub.subscribe("tavolin/" + name + "/#");
        EXPECT_TRUE(waitUntil([&] { return saw(hub, "tavolin/" + name + "/availability", "online"); }))
            << host << "\n"
            << node.logText();
    }
}

TEST_F(MqttTls, AFailedConnectionSaysWhyAndIsTriedAgainLater)
{
    struct Case {
        const char* what;
        BrokerAddress broker;
        std::string words;
    };
    const Case cases[] = {
        {"a CA that did not sign the broker's certificate",
         address("127.0.0.1", broker->port(), certs->otherCaFile), "certificate verify failed"},
        {"a host the certificate does not name", address("127.0.0.2", broker->otherHostPort(), certs->caFile),
         "TLS failed"},
        {"the wrong password", address("127.0.0.1", broker->port(), certs->caFile, "wrong"),
         "refused the login"},
        {"no broker listening", address("127.0.0.1", freeLoopbackPort(), certs->caFile), "refused"},
    };
    for (const Case& c : cases) {
        Node node("tls-fails", c.broker);
        ASSERT_TRUE(waitUntil([&] { return node.linesWith("MQTT: cannot connect") >= 1; })) << c.what << "\n"
                                                                                            << node.logText();
        const std::string& line = *std::find_if(node.log.begin(), node.log.end(), [](const std::string& l) {
            return l.find("MQTT: cannot connect") != l.npos;
        });
        EXPECT_NE(line.find(c.words), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(line.find("trying again in 1 s"), std::string::npos) << line;
        EXPECT_EQ(line.find(".;"), std::string::npos) << "the library's stop kept: " << line;
        EXPECT_EQ(line.find(TestCertificates::kPassword), std::string::npos) << line;
        EXPECT_EQ(node.linesWith("MQTT: connected"), 0) << c.what << "\n" << node.logText();
    }
    // The next attempt comes after a second, the one after it after two.
    Node node("tls-fails", address("127.0.0.1", broker->port(), certs->caFile, "wrong"));
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitUntil([&] { return node.linesWith("MQTT: cannot connect") == 2; })) << node.logText();
    EXPECT_GE(since.elapsed(), 900);
    EXPECT_EQ(node.linesWith("trying again in 2 s"), 1) << node.logText();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
