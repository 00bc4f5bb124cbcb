// The device config Home Assistant reads, key by key, against what its MQTT discovery
// documents for each platform (abbreviated keys as its table gives them).
#include "service/mqtt/discovery.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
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
