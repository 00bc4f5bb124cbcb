/*
 * Checks how a board's TOML text becomes a BoardConfig, and how a bad one is refused. Good texts
 * go through configOf, which fails the test if the parser refuses them; texts meant to be refused
 * go straight to parseConfig, so that the error can be compared. Errors are compared with their
 * file name, line and column, so moving a key within a test's text or rewording a message breaks
 * the expectation. The last two tests use readConfigFile on real paths, one on the example config
 * and one on a temporary folder that it makes and removes.
 */
#include "board/config_file.h"
#include "tests/board/board_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// One bad text and the complaint it must draw. A text should hold a single fault, or be arranged
// so that the expected one is reported, because the parser hands back one error.
struct Refused {
    // Shown by SCOPED_TRACE when the case fails, since the loop's line number is the same for the
    // whole table.
    const char* what;
    // Lines and columns count from 1 in this text, with each \n starting a new line.
    const char* toml;
    // The place points at the offending part: a bad value at the value, an unknown key at the key.
    // In "[output.0]\nkind = \"relay\"\n" the value follows the seven characters of "kind = " on
    // the second line, hence 2:8. In "[output.3]\n[output.8]\n" the 8 follows "[output.", hence
    // 2:9.
    const char* error;  // after "board.toml:"
};

// Each bad file is refused with the place of what is wrong in it, and what it is.
const Refused kRefused[] = {
    {"TOML syntax", "name = \"x\" y\n",
     "1:12: Error while parsing key-value pair: expected a comment or whitespace, saw 'y'"},
    {"a table twice", "[output.1]\n[output.1]\n",
     "2:1: Error while parsing table header: cannot redefine existing table 'output.1'"},
    {"unknown top-level key", "name = \"A\"\nnmae = \"B\"\n",
     "2:1: unknown key \"nmae\" (known: name, serve, output, interlock, readback)"},
    {"unknown key of an output", "[output.0]\nname = \"Pump\"\ncolour = 3\n",
     "3:1: unknown key \"colour\" in [output.0] (known: name, kind, active, power_on, pulse_ms, max_on_s)"},
    {"unknown key of [serve]", "[serve]\nport = 1\n",
     "2:1: unknown key \"port\" in [serve] (known: bits, speed, listen, token_file, allow_host, mqtt, "
     "mqtt_ca, "
     "mqtt_password_file, node, restore, verbose)"},
    {"unknown key of an interlock", "[interlock.m]\noutputs = [0, 1]\ndelay = 3\n",
     "3:1: unknown key \"delay\" in [interlock.m] (known: outputs, dead_time_ms)"},
    {"unknown kind", "[output.0]\nkind = \"relay\"\n",
     "2:8: kind \"relay\" is not one of switch, outlet, light, fan, valve, button"},
    {"unknown active level", "[output.0]\nactive = \"LOW\"\n",
     "2:10: active \"LOW\" is not one of high, low"},
    {"unknown power-on", "[output.0]\npower_on = \"last\"\n",
     "2:12: power_on \"last\" is not one of restore, off, on"},
    {"output not a table", "output = 3\n", "1:10: output must be a table, not an integer"},
    {"an output not a table", "[output]\n0 = \"Pump\"\n", "2:5: output.0 must be a table, not a string"},
    {"name of another type", "[output.0]\nname = 3\n", "2:8: name must be a string, not an integer"},
    {"pulse_ms a float", "[output.0]\nkind = \"button\"\npulse_ms = 1.5\n",
     "3:12: pulse_ms must be an integer, not a floating-point number"},
    {"restore a string", "[serve]\nrestore = \"yes\"\n", "2:11: restore must be true or false, not a string"},
    {"allow_host not a list", "[serve]\nallow_host = \"a\"\n",
     "2:14: allow_host must be an array, not a string"},
    {"allow_host of numbers", "[serve]\nallow_host = [\"a\", 2]\n",
     "2:20: allow_host's entry must be a string, not an integer"},
    {"empty listen", "[serve]\nlisten = \"\"\n", "2:10: listen is empty"},
    {"bits 0", "[serve]\nbits = 0\n", "2:8: bits must be from 1 to 64"},
    {"bits 65", "[serve]\nbits = 65\n", "2:8: bits must be from 1 to 64"},
    {"bit beyond bits", "[output.3]\n[output.8]\n", "2:9: output 8 is beyond the register's 8 bits (0 to 7)"},
    {"bit beyond [serve] bits", "[serve]\nbits = 4\n[output.4]\n",
     "3:9: output 4 is beyond the register's 4 bits (0 to 3)"},
    {"not a bit number", "[output.pump]\n", "1:9: [output.pump]: \"pump\" is not a bit number"},
    {"a bit with a leading zero", "[output.01]\n", "1:9: [output.01]: \"01\" is not a bit number"},
    {"negative bit", "[output.-1]\n", "1:9: [output.-1]: \"-1\" is not a bit number"},
    {"pulse_ms 0", "[output.0]\nkind = \"button\"\npulse_ms = 0\n",
     "3:12: pulse_ms must be from 1 to 86400000 (a day)"},
    {"pulse_ms over a day", "[output.0]\nkind = \"button\"\npulse_ms = 86400001\n",
     "3:12: pulse_ms must be from 1 to 86400000 (a day)"},
    {"pulse_ms on a switch", "[output.0]\npulse_ms = 500\n",
     "2:12: pulse_ms is for kind = \"button\" (a pulse output is a button)"},
    {"max_on_s 0", "[output.0]\nmax_on_s = 0\n", "2:12: max_on_s must be from 1 to 604800 (a week)"},
    {"max_on_s over a week", "[output.0]\nmax_on_s = 604801\n",
     "2:12: max_on_s must be from 1 to 604800 (a week)"},
    {"max_on_s on a button", "[output.0]\nkind = \"button\"\nmax_on_s = 5\n",
     "3:12: max_on_s is for outputs that stay on; a button is only pulsed"},
    {"a button that starts on", "[output.0]\nkind = \"button\"\npower_on = \"on\"\n",
     "3:12: power_on = \"on\": a button never starts on"},
    {"dead time over 10 s", "[interlock.m]\noutputs = [0, 1]\ndead_time_ms = 10001\n",
     "3:16: dead_time_ms must be from 0 to 10000"},
    {"negative dead time", "[interlock.m]\noutputs = [0, 1]\ndead_time_ms = -1\n",
     "3:16: dead_time_ms must be from 0 to 10000"},
    {"a name twice", "[output.3]\nname = \"Pump\"\n[output.0]\nname = \"Pump\"\n",
     "4:8: name \"Pump\" is already bit 3's"},
    {"another bit's plain name", "[output.5]\nname = \"Bit 3\"\n",
     "2:8: name \"Bit 3\" is already bit 3's (an output the file does not name is \"Bit I\")"},
    {"the plain name of a bit in the file unnamed",
     "[output.3]\nkind = \"fan\"\n[output.5]\nname = \"Bit 3\"\n",
     "4:8: name \"Bit 3\" is already bit 3's (an output the file does not name is \"Bit I\")"},
    {"a name that is another bit's number", "[output.5]\nname = \"3\"\n",
     "2:8: name \"3\" would be taken for bit 3"},
    {"empty name", "[output.0]\nname = \"\"\n", "2:8: name is empty"},
    {"C0 control in a name", "[output.0]\nname = \"Pu\\u0007mp\"\n", "2:8: name holds a control character"},
    {"C1 control in a name", "[output.0]\nname = \"Pu\\u0085mp\"\n", "2:8: name holds a control character"},
    {"a tab in a name", "[output.0]\nname = \"Pu\\tmp\"\n", "2:8: name holds a control character"},
    {"41 characters", "[output.0]\nname = \"ééééééééééééééééééééééééééééééééééééééééé\"\n",
     "2:8: name is longer than 40 characters"},
    {"board name too long", "name = \"12345678901234567890123456789012345678901\"\n",
     "1:8: name is longer than 40 characters"},
    {"interlock naming an unknown output",
     "[output.1]\nname = \"Up\"\n[interlock.motor]\noutputs = [\"Up\", \"Dwn\"]\n",
     "4:18: interlock \"motor\": no output named \"Dwn\""},
    {"interlock naming a bit beyond", "[interlock.motor]\noutputs = [1, 8]\n",
     "2:15: interlock \"motor\": no bit 8: the register has 8 (0 to 7)"},
    {"interlock naming one output twice",
     "[output.1]\nname = \"Up\"\n[interlock.motor]\noutputs = [\"Up\", 2, 1]\n",
     "4:21: interlock \"motor\" names Up (bit 1) twice"},
    {"a button in an interlock",
     "[output.5]\nname = \"Gate\"\nkind = \"button\"\n[interlock.g]\noutputs = [4, \"Gate\"]\n",
     "5:15: interlock \"g\": Gate is a button, and a button cannot be interlocked"},
    {"interlock of one", "[interlock.motor]\noutputs = [1]\n",
     "2:11: interlock \"motor\" needs at least two outputs"},
    {"interlock without outputs", "[interlock.motor]\ndead_time_ms = 5\n",
     "1:12: interlock \"motor\" has no outputs (a list of at least two names or bit numbers)"},
    {"interlock member of another type", "[interlock.motor]\noutputs = [1, true]\n",
     "2:15: interlock \"motor\": each of outputs must be a name or a bit number"},
    {"interlock members both starting on",
     "[output.1]\nname = \"Up\"\npower_on = \"on\"\n[output.2]\nname = \"Down\"\npower_on = \"on\"\n"
     "[interlock.motor]\noutputs = [\"Up\", \"Down\"]\n",
     "8:18: interlock \"motor\": Up and Down both have power_on = \"on\", and may not be on together"},
    {"interlock with an empty name", "[interlock.\"\"]\noutputs = [0, 1]\n", "1:12: interlock name is empty"},
    // What a reader cannot tell apart: another case, white space around it, what shows as nothing.
    {"a name twice, in another case", "[output.3]\nname = \"Pump\"\n[output.0]\nname = \"pUMP\"\n",
     "4:8: name \"pUMP\" is already bit 3's (\"Pump\", in another case)"},
    {"a name twice, in another case beyond ASCII",
     "[output.3]\nname = \"\u00c9clairage\"\n[output.0]\nname = \"\u00e9CLAIRAGE\"\n",
     "4:8: name \"éCLAIRAGE\" is already bit 3's (\"Éclairage\", in another case)"},
    {"another bit's plain name in another case", "[output.5]\nname = \"bit 3\"\n",
     "2:8: name \"bit 3\" is already bit 3's (\"Bit 3\", in another case) (an output the file does not name "
     "is "
     "\"Bit I\")"},
    {"a space before a name", "[output.0]\nname = \" Pump\"\n", "2:8: name begins with white space"},
    {"a space after a name", "[output.0]\nname = \"Pump \"\n", "2:8: name ends with white space"},
    {"a name of spaces only", "[output.0]\nname = \"   \"\n", "2:8: name begins with white space"},
    {"a no-break space after a name", "[output.0]\nname = \"Pump\u00a0\"\n",
     "2:8: name ends with white space"},
    {"an ideographic space before a name", "[output.0]\nname = \"\u3000Pump\"\n",
     "2:8: name begins with white space"},
    {"a board's name in spaces", "name = \" Greenhouse \"\n", "1:8: name begins with white space"},
    {"a right-to-left override", "[output.0]\nname = \"Pump\u202egnp.exe\"\n",
     "2:8: name holds a bidirectional control character (U+202E)"},
    {"a right-to-left isolate", "[output.0]\nname = \"\u2067Pump\"\n",
     "2:8: name holds a bidirectional control character (U+2067)"},
    {"a right-to-left mark", "[output.0]\nname = \"Pu\u200fmp\"\n",
     "2:8: name holds a bidirectional control character (U+200F)"},
    {"a zero-width space", "[output.0]\nname = \"Pu\u200bmp\"\n",
     "2:8: name holds a zero-width character (U+200B)"},
    {"a zero-width joiner", "[output.0]\nname = \"Pump\u200d\"\n",
     "2:8: name holds a zero-width character (U+200D)"},
    {"a byte order mark", "[output.0]\nname = \"\ufeffPump\"\n",
     "2:8: name holds a zero-width character (U+FEFF)"},
    {"a line separator", "[output.0]\nname = \"Pu\u2028mp\"\n", "2:8: name holds a line break (U+2028)"},
    // An interlock's name is a level of MQTT topics: the node name's rule, not a hashed stand-in.
    {"an interlock's name with a slash", "[interlock.\"motor/1\"]\noutputs = [0, 1]\n",
     "1:12: interlock name may hold only the letters A-Z and a-z, the digits 0-9, '_' and '-' (it is a level "
     "of "
     "MQTT topics and part of Home Assistant's ids, as the node's name is)"},
    {"an interlock's name with a plus", "[interlock.\"a+b\"]\noutputs = [0, 1]\n",
     "1:12: interlock name may hold only the letters A-Z and a-z, the digits 0-9, '_' and '-' (it is a level "
     "of "
     "MQTT topics and part of Home Assistant's ids, as the node's name is)"},
    {"an interlock's name with a space", "[interlock.\"two way\"]\noutputs = [0, 1]\n",
     "1:12: interlock name may hold only the letters A-Z and a-z, the digits 0-9, '_' and '-' (it is a level "
     "of "
     "MQTT topics and part of Home Assistant's ids, as the node's name is)"},
    {"an interlock's name of spaces", "[interlock.\" \"]\noutputs = [0, 1]\n",
     "1:12: interlock name begins with white space"},
};

// Compares whole messages, so the lists of known keys and allowed values are pinned as well:
// adding a key to [serve] or a new kind means updating the matching rows.
TEST(ConfigFile, EachFaultIsReportedWithItsPlace)
{
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.what);
        // No bit count is passed, so a text without [serve] bits is checked against 8 bits. That
        // is why output.8 is refused as the first one beyond the register.
        const Expected<BoardConfig> config = parseConfig(c.toml, "board.toml");
        // An accepted text ends the test here, before error() is asked of a result that holds a
        // config; the rows after it are then not run.
        ASSERT_FALSE(config);
        // The std::string is needed because two C strings cannot be joined with +.
        EXPECT_EQ(config.error(), std::string("board.toml:") + c.error);
    }
}

// Of two faults, the first in the file is reported, whatever order toml++ keeps its keys in.
TEST(ConfigFile, TheFirstFaultInTheFileIsTheOneReported)
{
    const Expected<BoardConfig> config =
        parseConfig("[output.7]\nkind = \"lamp\"\n[output.2]\nkind = \"bulb\"\n", "board.toml");
    ASSERT_FALSE(config);
    // The 15 characters are exactly "board.toml:2:8:", so this test checks the place and leaves
    // the wording to the table above.
    EXPECT_EQ(config.error().substr(0, 15), "board.toml:2:8:");
}

TEST(ConfigFile, AFullFileIsReadIntoItsStructs)
{
    const BoardConfig c = configOf(R"(name = "Greenhouse"
[serve]
bits = 16
listen = "0.0.0.0:7596"
token_file = "token"
allow_host = ["greenhouse.lan", "gh"]
mqtt = "mqtts://gh@broker.lan"
mqtt_ca = "/etc/ssl/ca.pem"
mqtt_password_file = "../secret/mqtt"
node = "greenhouse"
restore = false

[output.12]
name = "Pump"
kind = "valve"
active = "low"
power_on = "off"
max_on_s = 1800

[output.5]
name = "Gate"
kind = "button"

[output.0]
name = "Grow light"
kind = "light"
power_on = "on"
)");
    EXPECT_EQ(c.name, "Greenhouse");
    EXPECT_EQ(c.bits, 16);
    // These settings are optionals, and the lines below reach into several of them with ->, which
    // is undefined on an empty one. The test therefore stops here if any is missing.
    ASSERT_TRUE(c.serve.bits && c.serve.listen && c.serve.tokenFile && c.serve.allowHost && c.serve.mqtt &&
                c.serve.mqttCa && c.serve.mqttPasswordFile && c.serve.node && c.serve.restore);
    EXPECT_EQ(c.serve.listen->value, "0.0.0.0:7596");
    // listen is the fourth line of the text, and its value starts after the nine characters of
    // "listen = ", so at column 10. The opening quote counts as the start of the value.
    EXPECT_EQ(c.serve.listen->place.line, 4);
    EXPECT_EQ(c.serve.listen->place.column, 10);
    EXPECT_EQ(c.serve.allowHost->value, (std::vector<std::string>{"greenhouse.lan", "gh"}));
    EXPECT_EQ(c.serve.mqtt->value, "mqtts://gh@broker.lan");
    EXPECT_EQ(c.serve.node->value, "greenhouse");
    // Tests the stored value, not whether the key was given: restore = false must arrive as a
    // present setting that holds false, which differs from a file that leaves it out.
    EXPECT_FALSE(c.serve.restore->value);
    // The file lists 12, 5 and 0; the indexes below rely on the sorted order 0, 5, 12 and on there
    // being three entries.
    ASSERT_EQ(c.outputs.size(), 3u);  // in bit order, not the file's
    EXPECT_EQ(c.outputs[0].bit, 0);
    EXPECT_EQ(c.outputs[0].kind, OutputKind::Light);
    EXPECT_EQ(c.outputs[0].powerOn, PowerOn::On);
    EXPECT_EQ(c.outputs[1].bit, 5);
    EXPECT_EQ(c.outputs[1].pulseMs, 500u);  // a button's default press
    EXPECT_EQ(c.outputs[2].bit, 12);
    EXPECT_EQ(c.outputs[2].active, ActiveLevel::Low);
    EXPECT_EQ(c.outputs[2].maxOnS, 1800u);
    EXPECT_EQ(c.errorAt(c.serve.node->place, "taken"), "board.toml:10:8: taken");
}

// The files [serve] names are where the config file is, not where the program was started.
TEST(ConfigFile, RelativePathsAreTheConfigFolders)
{
    // The second argument serves both as the name in errors and as the base for relative paths.
    // "token" is joined to /etc/tavolin, "/ca.pem" is absolute and stays as it is, and "../s/pw"
    // comes out with its ".." resolved, as /etc/s/pw.
    const Expected<BoardConfig> c = parseConfig(
        "[serve]\ntoken_file = \"token\"\nmqtt_ca = \"/ca.pem\"\nmqtt_password_file = \"../s/pw\"\n",
        "/etc/tavolin/ttyUSB0.toml");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->serve.tokenFile->value, "/etc/tavolin/token");
    EXPECT_EQ(c->serve.mqttCa->value, "/ca.pem");
    EXPECT_EQ(c->serve.mqttPasswordFile->value, "/etc/s/pw");
}

// The command line's --bits wins over the file's, and the outputs are checked against it.
TEST(ConfigFile, GivenBitsWinOverTheFiles)
{
    // Output 12 fits the file's 16 bits and the 24 given below, but not 8, so one text shows both
    // an accepted and a refused override.
    const std::string toml = "[serve]\nbits = 16\n[output.12]\nname = \"Pump\"\n";
    EXPECT_EQ(configOf(toml).bits, 16);
    EXPECT_EQ(configOf(toml, 24).bits, 24);
    // Calls parseConfig directly because configOf would record the expected refusal as a test
    // failure. The file's own 16 bits would have allowed output 12, so the error proves that the
    // given 8 is what the outputs are checked against.
    const Expected<BoardConfig> narrow = parseConfig(toml, "board.toml", 8);
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error(), "board.toml:3:9: output 12 is beyond the register's 8 bits (0 to 7)");
}

// These texts sit right at the edge of rules that the table of refusals tests from the other side.
// The limit of 40 counts characters, not bytes: é takes two bytes in UTF-8, so a byte count would
// refuse this name. A name that is a number is fine on its own bit, as "3" is on output 3, because
// either reading leads to the same bit.
TEST(ConfigFile, WhatIsAllowed)
{
    // One output in two groups; names of 40 characters; a dead time of 0; an empty file.
    const BoardConfig c = configOf(R"(
[output.1]
name = "éééééééééééééééééééééééééééééééééééééééé"
[output.3]
name = "3"
[interlock.a]
outputs = [1, 2]
[interlock.b]
outputs = ["Bit 2", "3"]
dead_time_ms = 0
)");
    // Guards the two indexes below.
    ASSERT_EQ(c.interlocks.size(), 2u);
    EXPECT_EQ(c.interlocks[0].bits, (std::vector<int>{1, 2}));
    // Members may be given by plain name or by name, and are stored as bit numbers: "Bit 2" is an
    // output the file does not mention, and "3" is output 3. Bit 2 is in both groups, which is
    // allowed.
    EXPECT_EQ(c.interlocks[1].bits, (std::vector<int>{2, 3}));
    // An empty text is a valid config: it has no outputs of its own and the default width of 8
    // bits.
    const BoardConfig empty = configOf("");
    EXPECT_TRUE(empty.outputs.empty());
    EXPECT_EQ(empty.bits, 8);
}

// Ties the example config to the parser, so a new rule that would refuse the example shows up
// here. The checks also pin its contents: 8 bits, active-low outputs, a button on bit 4 with a 500
// ms pulse, and one interlock with 300 ms of dead time. Editing any of these in the example means
// editing them here.
TEST(ConfigFile, TheExampleIsValid)
{
    const Expected<BoardConfig> c = readConfigFile(TAVOLIN_EXAMPLE_CONFIG);
    ASSERT_TRUE(c) << c.error();
    // Goes on to build the Board, so the checks below see the outputs as the board presents them
    // rather than as the parser left them.
    const Board board(*c);
    ASSERT_EQ(board.bits(), 8);
    for (const Output& o : board.outputs())
        EXPECT_EQ(o.active, ActiveLevel::Low) << o.name;
    EXPECT_EQ(board.output(4).kind, OutputKind::Button);
    EXPECT_EQ(board.output(4).pulseMs, 500u);
    ASSERT_EQ(board.interlocks().size(), 1u);
    EXPECT_EQ(board.interlocks()[0].deadTimeMs, 300u);
}

TEST(ConfigFile, AFileThatCannotBeReadSaysWhy)
{
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("board_test." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The folder exists but none.toml is never created, so the failure is about the file itself.
    const Expected<BoardConfig> missing = readConfigFile(folder / "none.toml");
    ASSERT_FALSE(missing);
    // The tail is the system's own text for the error, and the path is given in full as it was
    // passed in.
    EXPECT_EQ(missing.error(),
              (folder / "none.toml").string() + ": cannot read it: No such file or directory");
    // A folder gets a message of its own, since on Linux opening one for reading can succeed and
    // only the read then fails.
    const Expected<BoardConfig> directory = readConfigFile(folder);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), folder.string() + ": a folder, not a config file");
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before it is read back.
    std::ofstream(folder / "bad.toml") << "[output.0]\nkind = 1\n";
    const Expected<BoardConfig> bad = readConfigFile(folder / "bad.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (folder / "bad.toml").string() + ":2:8: kind must be a string, not an integer");
    // Removes the folder with its contents, as bad.toml is still inside.
    std::filesystem::remove_all(folder);
}

}  // namespace
