// The service's log lines and the priority each is given in the journal, on lines as the
// service's parts write them.
#include "app/serve.h"
#include "app/serve_log.h"

#include <gtest/gtest.h>

TEST(ServeLog, EachPartsLinesGetThePriorityTheyAreWorth)
{
    using P = LogPriority;
    struct Case {
        LogPriority (*rule)(const std::string&);
        std::string line;
        LogPriority priority;
    };
    const Case cases[] = {
        {registerLinePriority, "online: /dev/ttyUSB0 is open", P::Info},
        {registerLinePriority, "stopping", P::Info},
        {registerLinePriority, "latched 0xA5, asked by HTTP 127.0.0.1", P::Info},
        {registerLinePriority, "offline: /dev/ttyUSB0 is gone; trying /dev/ttyUSB0 again every second",
         P::Warning},
        {registerLinePriority, "the latched value is not remembered: disk full", P::Warning},
        {registerLinePriority, "the remembered value is not used, nothing counts as latched yet: bad",
         P::Warning},
        // Answered requests appear only with --verbose.
        {httpLinePriority, "PUT /api/v1/register from 127.0.0.1: 200", P::Debug},
        {httpLinePriority, "GET /api/v1/events from ::1: 200, events follow", P::Debug},
        {httpLinePriority, "GET /api/v1/register from 127.0.0.1: 401 this API needs a token", P::Warning},
        {httpLinePriority, "PUT /api/v1/register from 127.0.0.1: 503 the port /dev/ttyUSB0 is offline",
         P::Error},
        // A path that says " from " does not pass for the peer's part.
        {httpLinePriority, "GET /a from b: 200 from 127.0.0.1: 404 no such page", P::Warning},
        {httpLinePriority, "http: Failed to bind to port 7595: Address already in use", P::Error},
        {httpLinePriority, "GET / from 127.0.0.1: ok", P::Warning},
        {mqttLinePriority, "MQTT: connected to localhost:1883", P::Info},
        {mqttLinePriority, "MQTT: cannot connect to localhost:1883: refused; trying again in 1 s",
         P::Warning},
        {mqttLinePriority, "MQTT: ignored tavolin/x/set \"7\": not ON or OFF", P::Warning},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(c.rule(c.line)), static_cast<int>(c.priority)) << c.line;
}

TEST(ServeLog, TheServingLineSaysWhereInPlainWords)
{
    EXPECT_EQ(servingWhere(std::string("127.0.0.1"), 7595), "on 127.0.0.1:7595");
    EXPECT_EQ(servingWhere(std::string("::1"), 8080), "on [::1]:8080");
    EXPECT_EQ(servingWhere(std::nullopt, 0), "over MQTT only, with no HTTP");
}
