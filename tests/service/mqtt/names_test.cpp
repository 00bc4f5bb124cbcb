// What the command line gives the bridge, and what a payload may say.
#include "service/mqtt/broker_address.h"
#include "service/mqtt/node_name.h"
#include "service/mqtt/topics.h"

#include <gtest/gtest.h>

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

TEST(MqttNodeName, GivenNamesAreSanitisedOrRefusedAndTheDefaultNamesTheAdapter)
{
    std::string why;
    EXPECT_EQ(checkNodeName("kitchen-2_a", &why), "kitchen-2_a");
    EXPECT_EQ(checkNodeName("my node.1", &why), "my_node_1");
    for (const char* bad : {"", "a/b", "lights+", "#"})
        EXPECT_EQ(checkNodeName(bad, &why), std::nullopt) << bad;

    PortInfo adapter;
    adapter.name = "ttyUSB3";
    EXPECT_EQ(defaultNodeName("/dev/serial/by-id/usb-x", adapter), "ttyUSB3");
    adapter.serial = "A5:02/85";
    EXPECT_EQ(defaultNodeName("/dev/ttyUSB3", adapter), "A5_02_85");
    EXPECT_EQ(defaultNodeName("/dev/ttyUSB0", std::nullopt), "ttyUSB0");
}

TEST(MqttPayload, ValuesAsTheCommandLineReadsThem)
{
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0xA5", 0xA5},       {"0XFF", 255},         {"0b101", 5},         {" 42\r\n", 42},
        {"255", 255},         {"256", std::nullopt}, {"0x", std::nullopt}, {"0b2", std::nullopt},
        {"+1", std::nullopt}, {"1.0", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        std::string why;
        EXPECT_EQ(parseSetPayload(text, 8, &why), expected) << '"' << text << "\": " << why;
    }
    std::string why;
    EXPECT_EQ(parseSetPayload("0xFFFFFFFFFFFFFFFF", 64, &why), ~std::uint64_t{0});
    EXPECT_EQ(parseSetPayload("18446744073709551616", 64, &why), std::nullopt);
    EXPECT_EQ(why, "does not fit in 64 bits");
}

}  // namespace
