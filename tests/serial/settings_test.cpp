/*
 * Checks how line settings are parsed from text, written back and turned into a frame time.
 * Accepted texts are compared by value and duration, and rejected ones must raise an error that
 * quotes the text as given.
 */
#include "serial/serial_error.h"
#include "serial/settings.h"
#include "tests/fixtures/raises.h"

#include <gtest/gtest.h>

TEST(Settings, WellFormedTextsParse)
{
    struct Case {
        const char* text;
        LineSettings expected;
        long frameNs;
    };
    // A frame is the start bit, data bits, parity bit if any, and stop bits, with the time cut to
    // whole nanoseconds: 115200,N,8,1 has 10 bits, 86805.5 ns, so 86805.
    const Case cases[] = {
        {"115200,N,8,1", {115200, 'N', 8, 1}, 86805},  {"9600,E,7,2", {9600, 'E', 7, 2}, 1145833},  // 11 bits
        {"300,o,5,1", {300, 'O', 5, 1}, 26666666},  // lower case parity is accepted
        {"4000000,N,8,2", {4000000, 'N', 8, 2}, 2750}, {"50,N,6,1", {50, 'N', 6, 1}, 160000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LineSettings s = LineSettings::parse(c.text);
        EXPECT_EQ(s, c.expected);
        EXPECT_EQ(s.frameTime().count(), c.frameNs);
    }
    EXPECT_EQ(LineSettings::parse("9600,e,7,2").text(), "9600,E,7,2");
}

TEST(Settings, MalformedTextsAreRejected)
{
    // Being a number is not enough for the speed: 115201 is refused, and so is 4294967296, which
    // is 2^32 and would wrap to 0 in 32 bits.
    const char* cases[] = {
        "",
        "115200",
        "115200,N,8",
        "115200,N,8,1,",
        "115200,N,8,1x",
        " 115200,N,8,1",
        "115200,X,8,1",
        "115200,,8,1",
        "115200,NN,8,1",
        "115201,N,8,1",
        "0,N,8,1",
        "-9600,N,8,1",
        "115200,N,9,1",
        "115200,N,4,1",
        "115200,N,8,0",
        "115200,N,8,3",
        "115200,N,8,1.5",
        "1e5,N,8,1",
        "115200;N;8;1",
        "4294967296,N,8,1",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(raisesSerialError([&] { LineSettings::parse(text); }, SerialError::kInvalidPropertyValue,
                                      {'"' + std::string(text) + '"'}));
    }
}
