// What the command line gives the bridge, and what a payload may say.
#include "service/mqtt/broker_address.h"
#include "service/mqtt/node_name.h"
#include "service/mqtt/topics.h"

#include <gtest/gtest.h>
#include <set>

namespace {

TEST(MqttBrokerUrl, TakesAddressesAndRefusesAPasswordWithoutShowingIt)
{
    struct Case {
        std::string url;
        bool ok;
        bool tls;
        std::string host, user;
        int port;
        std::string why;  // words of the reason, when refused
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", true, false, "127.0.0.1", "", 1883, ""},
        {"mqtt://broker.lan:1884/", true, false, "broker.lan", "", 1884, ""},
        {"mqtts://hub@broker.lan", true, true, "broker.lan", "hub", 8883, ""},
        {"mqtts://[::1]:8884", true, true, "::1", "", 8884, ""},
        {"mqtt://hub:hunter2@broker.lan", false, false, "", "", 0, "ps"},
        {"mqtts://:hunter2@broker.lan", false, false, "", "", 0, "TAVOLIN_MQTT_PASSWORD"},
        {"mqtt://hub:hunter2@broker.lan:99999/x y", false, false, "", "", 0, "ps"},
        {"mqtt://hub:a@b@broker.lan", false, false, "", "", 0, "ps"},
        {"mqtt://@broker.lan", false, false, "", "", 0, "empty user"},
        {"http://broker.lan", false, false, "", "", 0, "mqtt://"},
        {"mqtt://", false, false, "", "", 0, "no host"},
        {"broker.lan", false, false, "", "", 0, "mqtt://"},
        {"mqtt://broker.lan/topic", false, false, "", "", 0, "path"},
        {"mqtt://broker.lan?x=1", false, false, "", "", 0, "query"},
        {"mqtt://broker.lan:0", false, false, "", "", 0, "port 0"},
        {"mqtt://broker.lan:65536", false, false, "", "", 0, "mqtt://"},
    };
    for (const Case& c : cases) {
        const Expected<BrokerAddress> address = parseBrokerUrl(c.url);
        const std::string why = address ? "" : address.error();
        ASSERT_EQ(address.has_value(), c.ok) << c.url << ": " << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.url << ": " << why;
            EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(address->tls, c.tls) << c.url;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->user, c.user) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_FALSE(address->password) << c.url;
    }
}

TEST(MqttNodeName, AGivenNameIsTakenAsItIsOrRefused)
{
    for (const char* good : {"kitchen-2_a", "A50285BI", "-", "_"}) {
        const Expected<std::string> checked = checkNodeName(good);
        ASSERT_TRUE(checked) << good << ": " << checked.error();
        EXPECT_EQ(*checked, good);
    }
    for (const char* bad : {"", "a b", "a$b", "a\nb", "a/b", "lights+", "#", "a.b",
                            "k\xC3\xBC"
                            "che"}) {
        const Expected<std::string> checked = checkNodeName(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_NE(checked.error().find(*bad ? "'_' and '-'" : "an empty name"), std::string::npos)
            << bad << ": " << checked.error();
    }
}

// Derived from what sysfs says, a name may be changed to fit, but two serials never end
// up as one node: the change adds a hash of what was there.
TEST(MqttNodeName, TheDefaultNamesTheAdapterAndKeepsDifferentSerialsApart)
{
    PortInfo adapter;
    adapter.name = "ttyUSB3";
    EXPECT_EQ(defaultNodeName("/dev/serial/by-id/usb-x", adapter), "ttyUSB3");
    EXPECT_EQ(defaultNodeName("/dev/ttyUSB0", std::nullopt), "ttyUSB0");

    const char* serials[] = {"A5:02/85",
                             "A5_02_85",
                             "A5 02 85",
                             "A5:02:85",
                             "A5\n02\n85",
                             "A5\xFF"
                             "02\xFF"
                             "85"};
    std::set<std::string> names;
    for (const char* serial : serials) {
        adapter.serial = serial;
        const std::string node = defaultNodeName("/dev/ttyUSB3", adapter);
        EXPECT_TRUE(isNodeName(node)) << node;
        EXPECT_EQ(node.rfind("A5_02_85", 0), 0u) << node;  // still reads as the serial
        EXPECT_EQ(defaultNodeName("/dev/ttyUSB3", adapter), node) << "not the same on every start";
        names.insert(node);
    }
    EXPECT_EQ(names.size(), std::size(serials));
    adapter.serial = "A5_02_85";
    EXPECT_EQ(defaultNodeName("/dev/ttyUSB3", adapter), "A5_02_85");  // a fitting serial as it is
}

// Both command topics drop the same ASCII white space at either end, and nothing else.
TEST(MqttPayload, EveryCommandIsTrimmedAlike)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"9", "9"},
        {"9\n", "9"},
        {" \t9\r\n", "9"},
        {"\v\fON\n", "ON"},
        {"", ""},
        {" \n ", ""},
        {"1 2", "1 2"},
        {"7\nforged", "7\nforged"},
        {"\xC2\xA0"
         "9",
         std::nullopt},  // a no-break space is not ASCII: kept, and the payload refused
    };
    for (const auto& [payload, trimmed] : cases) {
        SCOPED_TRACE(payload);
        const std::string text = commandText(payload);
        if (trimmed)
            EXPECT_EQ(text, *trimmed);
        else
            EXPECT_EQ(text, payload);
    }
    // The two parsers see the same text: what one takes with its newline, the other does too.
    for (const char* end : {"", "\n", "\r\n", " ", "\t"}) {
        SCOPED_TRACE(std::string("ending ") + end);
        EXPECT_TRUE(parseSetPayload(QByteArray("9") + end, 8));
        EXPECT_EQ(parseSwitchPayload(QByteArray("ON") + end), true);
        EXPECT_EQ(parseSwitchPayload(QByteArray(end) + "OFF" + end), false);
    }
    for (const char* bad : {"on", "O N", "ON\nOFF", "\xC2\xA0ON", "1"})
        EXPECT_EQ(parseSwitchPayload(bad), std::nullopt) << bad;
    EXPECT_FALSE(parseSetPayload("\xC2\xA0"
                                 "9",
                                 8));
}

}  // namespace
