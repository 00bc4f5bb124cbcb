/*
 * Pins the exact text describeBoard gives, for a board parsed from a config and for boards built
 * from a bit count alone. The text is compared as a whole, or by line fragments for the wide
 * board, so a change of wording, order or column width fails here.
 */
#include "board/describe.h"
#include "tests/board/board_fixture.h"

#include <gtest/gtest.h>

namespace {

TEST(Describe, OneLinePerBitAndPerInterlock)
{
    const Board board = boardOf(R"(name = "Greenhouse"
[output.0]
name = "Pump"
active = "low"
power_on = "off"
max_on_s = 1800
[output.1]
name = "Up"
[output.2]
name = "Down"
power_on = "on"
[output.3]
name = "Gate"
kind = "button"
pulse_ms = 500
[output.9]
name = "Kühlung"
kind = "fan"
max_on_s = 60
[interlock.motor]
outputs = ["Up", "Down"]
dead_time_ms = 200
)",
                                10);
    // Bits 4 to 8 have no section and still get a line, with a default name and the default
    // settings. Gate prints power on: off though its section sets none, because it is a button.
    // Padding counts characters, not bytes: the ü takes two bytes in UTF-8, yet the column after
    // it stays in line.
    EXPECT_EQ(describeBoard(board),
              "board \"Greenhouse\", 10 bits\n"
              "bit 0  Pump     switch  active low   power on: off      max on 1800 s\n"
              "bit 1  Up       switch  active high  power on: restore\n"
              "bit 2  Down     switch  active high  power on: on\n"
              "bit 3  Gate     button  active high  power on: off      pulse 500 ms\n"
              "bit 4  Bit 4    switch  active high  power on: restore\n"
              "bit 5  Bit 5    switch  active high  power on: restore\n"
              "bit 6  Bit 6    switch  active high  power on: restore\n"
              "bit 7  Bit 7    switch  active high  power on: restore\n"
              "bit 8  Bit 8    switch  active high  power on: restore\n"
              "bit 9  Kühlung  fan     active high  power on: restore  max on 60 s, so off after a stop\n"
              "interlock motor: Up, Down (at most one on), dead time 200 ms\n");
}

TEST(Describe, WithoutAConfig)
{
    EXPECT_EQ(describeBoard(Board(2)),
              "board without a name, 2 bits, no config file: every bit a plain switch\n"
              "bit 0  Bit 0  switch  active high  power on: restore\n"
              "bit 1  Bit 1  switch  active high  power on: restore\n");
    // Columns stay aligned past bit 9.
    const std::string wide = describeBoard(Board(12));
    // The number column is as wide as the highest bit number, so bit 9 is followed by three spaces
    // where bit 11 has two.
    EXPECT_NE(wide.find("\nbit 9   Bit 9   switch"), std::string::npos) << wide;
    EXPECT_NE(wide.find("\nbit 11  Bit 11  switch"), std::string::npos) << wide;
}

}  // namespace
