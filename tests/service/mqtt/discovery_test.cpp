// The device config Home Assistant reads, key by key, against what its MQTT discovery
// documents for each platform (abbreviated keys as its table gives them).
#include "service/mqtt/discovery.h"
#include "service/register_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <QProcess>
#include <set>

using nlohmann::json;

namespace {

Board greenhouse()
{
    BoardConfig c;
    c.bits = 8;
    c.name = "Greenhouse";
    const auto out = [](int bit, const char* name, OutputKind kind, std::uint32_t pulse = 0) {
        OutputConfig o;
        o.bit = bit;
        o.name = name;
        o.kind = kind;
        o.pulseMs = pulse;
        return o;
    };
    c.outputs = {out(0, "Pump", OutputKind::Switch), out(1, "Heater", OutputKind::Outlet),
                 out(2, "Lamp", OutputKind::Light),  out(3, "Fan", OutputKind::Fan),
                 out(4, "Water", OutputKind::Valve), out(5, "Gate", OutputKind::Button, 700),
                 out(6, "Up", OutputKind::Switch),   out(7, "Down", OutputKind::Switch)};
    c.interlocks = {{"motor", {6, 7}, 200}};
    return Board(c);
}

PortInfo ftdi()
{
    PortInfo p;
    p.name = "ttyUSB0";
    p.usb = true;
    p.driver = "ftdi_sio";
    p.manufacturer = "FTDI";
    p.product = "FT232R USB UART";
    p.serial = "A50285BI";
    return p;
}

json configOf(const Board& board, const DeviceFacts& facts, const std::string& node = "gh")
{
    return json::parse(deviceConfig(Topics(node), "A50285BI", board, facts).toStdString());
}

// What every component of a device config needs, and what each platform needs for a plain on/off.
struct PlatformKeys {
    std::string component, platform;
    std::map<std::string, json> required;  // key: value as published
    std::set<std::string> optional;        // allowed beyond them
};

TEST(DeviceConfig, EachComponentHasItsPlatformsKeysAndNoOthers)
{
    const std::set<std::string> common{"p", "name", "uniq_id"};
    const PlatformKeys table[] = {
        {"bit0",
         "switch",
         {{"cmd_t", "tavolin/gh/bit/0/set"},
          {"stat_t", "tavolin/gh/bit/0"},
          {"pl_on", "ON"},
          {"pl_off", "OFF"}},
         {}},
        {"bit1",
         "switch",
         {{"cmd_t", "tavolin/gh/bit/1/set"},
          {"stat_t", "tavolin/gh/bit/1"},
          {"dev_cla", "outlet"},
          {"pl_on", "ON"},
          {"pl_off", "OFF"}},
         {}},
        {"bit2",
         "light",
         {{"cmd_t", "tavolin/gh/bit/2/set"},
          {"stat_t", "tavolin/gh/bit/2"},
          {"pl_on", "ON"},
          {"pl_off", "OFF"}},
         {}},
        {"bit3",
         "fan",
         {{"cmd_t", "tavolin/gh/bit/3/set"},
          {"stat_t", "tavolin/gh/bit/3"},
          {"pl_on", "ON"},
          {"pl_off", "OFF"}},
         {}},
        {"bit4",
         "valve",
         {{"cmd_t", "tavolin/gh/bit/4/set"},
          {"stat_t", "tavolin/gh/bit/4"},
          {"pl_open", "ON"},
          {"pl_cls", "OFF"},
          {"stat_open", "ON"},
          {"stat_clsd", "OFF"}},
         {}},
        // A press is a pulse of the configured length.
        {"bit5", "button", {{"cmd_t", "tavolin/gh/bit/5/pulse"}, {"pl_prs", "700"}}, {}},
        {"bit6",
         "switch",
         {{"cmd_t", "tavolin/gh/bit/6/set"},
          {"stat_t", "tavolin/gh/bit/6"},
          {"pl_on", "ON"},
          {"pl_off", "OFF"}},
         {}},
        {"interlock_motor",
         "select",
         {{"cmd_t", "tavolin/gh/interlock/motor/set"},
          {"stat_t", "tavolin/gh/interlock/motor"},
          {"ops", json::array({"Off", "Up", "Down"})}},
         {}},
    };
    const json c = configOf(greenhouse(), {ftdi(), "1.2.3", ""});
    const json& cmps = c.at("cmps");
    EXPECT_EQ(cmps.size(), 9u);  // eight outputs and the interlock
    const std::map<std::string, std::string> names{
        {"bit0", "Pump"},  {"bit1", "Heater"}, {"bit2", "Lamp"}, {"bit3", "Fan"},
        {"bit4", "Water"}, {"bit5", "Gate"},   {"bit6", "Up"},   {"interlock_motor", "motor"}};
    for (const PlatformKeys& row : table) {
        ASSERT_TRUE(cmps.contains(row.component)) << row.component;
        const json& comp = cmps.at(row.component);
        EXPECT_EQ(comp.value("p", ""), row.platform) << row.component;
        EXPECT_EQ(comp.value("name", ""), names.at(row.component)) << row.component;
        const std::string uid = row.component.rfind("bit", 0) == 0 ? "tavolin_A50285BI_" + row.component
                                                                   : "tavolin_A50285BI_interlock_motor";
        EXPECT_EQ(comp.value("uniq_id", ""), uid) << row.component;
        for (const auto& [key, value] : row.required)
            EXPECT_EQ(comp.value(key, json()), value) << row.component << " " << key;
        for (const auto& [key, value] : comp.items())
            EXPECT_TRUE(common.count(key) || row.required.count(key) || row.optional.count(key))
                << row.component << " has " << key;
    }
}

TEST(DeviceConfig, NamesTheDeviceTheOriginAndTheSharedAvailability)
{
    struct Case {
        const char* what;
        Board board;
        DeviceFacts facts;
        json dev;
    };
    PortInfo bare;  // a kernel UART: sysfs names no maker
    bare.driver = "serial8250";
    const Case cases[] = {
        {"a board with a name, an FTDI, a page others reach",
         greenhouse(),
         {ftdi(), "1.2.3", "http://bench:7596/"},
         {{"ids", {"tavolin_A50285BI"}},
          {"name", "Greenhouse"},
          {"mf", "FTDI"},
          {"mdl", "FT232R USB UART"},
          {"sn", "A50285BI"},
          {"cu", "http://bench:7596/"}}},
        {"no config, a kernel UART, no page",
         Board(8),
         {bare, "1.2.3", ""},
         {{"ids", {"tavolin_A50285BI"}}, {"name", "Tavolin gh"}, {"mdl", "serial8250"}}},
        {"nothing known of the adapter",
         Board(4),
         {std::nullopt, "1.2.3", ""},
         {{"ids", {"tavolin_A50285BI"}}, {"name", "Tavolin gh"}}},
    };
    for (const Case& c : cases) {
        const json config = configOf(c.board, c.facts);
        EXPECT_EQ(config.at("dev"), c.dev) << c.what;
        // Our version is the origin's, never the device's firmware.
        EXPECT_EQ(config.at("o"), json({{"name", "Tavolin"}, {"sw", "1.2.3"}, {"url", kProjectUrl}}))
            << c.what;
        EXPECT_EQ(config.value("avty_t", ""), "tavolin/gh/availability") << c.what;
        EXPECT_EQ(config.value("pl_avail", ""), "online") << c.what;
        EXPECT_EQ(config.value("pl_not_avail", ""), "offline") << c.what;
        EXPECT_EQ(config.at("cmps").size(),
                  static_cast<std::size_t>(c.board.bits() + c.board.interlocks().size()))
            << c.what;
    }
}

TEST(DeviceConfig, NamesThePageOnlyWhereOthersCanReachIt)
{
    struct Case {
        std::optional<std::string> address;
        int port;
        std::string url;
    };
    const Case cases[] = {
        {std::nullopt, 0, ""},
        {"127.0.0.1", 7595, ""},
        {"127.3.4.5", 7595, ""},
        {"::1", 7595, ""},
        {"0.0.0.0", 7596, "http://bench:7596/"},
        {"::", 80, "http://bench:80/"},
        {"192.168.1.9", 7595, "http://192.168.1.9:7595/"},
        {"fd00::9", 7595, "http://[fd00::9]:7595/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(configurationUrl(c.address, c.port, "bench"), c.url) << c.address.value_or("none");
}

// The template rendered as Home Assistant renders it (Jinja2, sandboxed, value_json the
// payload parsed), over each payload; one line each, or none when Jinja2 is not to be had.
std::optional<std::vector<std::string>> rendered(const std::string& tpl, const QStringList& payloads)
{
    QProcess python;
    python.start("/usr/bin/python3",
                 QStringList{"-c",
                             "import json, sys\n"
                             "from jinja2.sandbox import ImmutableSandboxedEnvironment\n"
                             "t = ImmutableSandboxedEnvironment().from_string(sys.argv[1])\n"
                             "for p in sys.argv[2:]:\n"
                             "    print(t.render(value=p, value_json=json.loads(p)))\n",
                             QString::fromStdString(tpl)} +
                     payloads);
    if (!python.waitForFinished(20000) || python.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    const QByteArray errors = python.readAllStandardError();
    if (python.exitCode() != 0) {
        EXPECT_TRUE(errors.contains("No module named 'jinja2'")) << errors.toStdString();
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (const QByteArray& line : python.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            lines.push_back(line.toStdString());
    return lines;
}

// With the chain read back only: a diagnostic binary sensor of class problem over the state
// topic, on for a mismatch, off once confirmed, unknown while nothing was compared.
TEST(DeviceConfig, TheProblemSensorOnlyWithTheChainReadBack)
{
    EXPECT_FALSE(configOf(greenhouse(), {ftdi(), "1.2.3", ""}).at("cmps").contains("problem"));
    const json cmps = configOf(greenhouse(), {ftdi(), "1.2.3", "", true}).at("cmps");
    EXPECT_EQ(cmps.size(), 10u);
    ASSERT_TRUE(cmps.contains("problem"));
    EXPECT_EQ(cmps.at("problem"), json({{"p", "binary_sensor"},
                                        {"name", "Confirmation"},
                                        {"uniq_id", "tavolin_A50285BI_problem"},
                                        {"dev_cla", "problem"},
                                        {"ent_cat", "diagnostic"},
                                        {"stat_t", "tavolin/gh/state"},
                                        {"val_tpl", kProblemTemplate},
                                        {"pl_on", "ON"},
                                        {"pl_off", "OFF"}}));

    RegisterState state{"/dev/ttyUSB0", 8, 0x5A, true, 1};
    QStringList payloads;
    for (const std::optional<bool> confirmed :
         {std::optional(true), std::optional(false), std::optional<bool>()}) {
        state.readback = Confirmer::State{};
        state.readback->confirmed = confirmed;
        payloads << QString::fromUtf8(stateJson(state));
    }
    payloads << R"({"value": 90})";  // a state from before the wire back was configured
    const auto lines = rendered(cmps.at("problem").at("val_tpl").get<std::string>(), payloads);
    if (!lines)
        GTEST_SKIP() << "no Jinja2 (python3-jinja2) to render the template with";
    EXPECT_EQ(*lines, (std::vector<std::string>{"OFF", "ON", "None", "None"}));
}

TEST(DeviceConfig, AnInterlocksSelectShowsTheMemberThatIsOn)
{
    const Board board = greenhouse();
    const Interlock& motor = board.interlocks().at(0);
    EXPECT_EQ(interlockChoice(board, motor, std::nullopt), std::nullopt);
    EXPECT_EQ(interlockChoice(board, motor, 0x00), "Off");
    EXPECT_EQ(interlockChoice(board, motor, 0x40), "Up");
    EXPECT_EQ(interlockChoice(board, motor, 0x81), "Down");
}

}  // namespace
