// The service's JSON: change bodies as parseChange reads them, and what the service writes.
#include "service/http/change_body.h"
#include "service/json_text.h"
#include "service/register_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// One row of the table: a body, the kind of change it arrives as and the register's width. An
// engaged change means parseChange has to accept the body and give exactly these fields; an empty
// one means it has to refuse. The rows fill the members by position, so the order here is the
// order in the table.
struct BodyCase {
    const char* what;
    ChangeKind kind;
    std::string body;
    int bits;
    std::optional<RegisterChange> change;  // empty: refused
    std::string says;                      // in the refusal
};

// The object itself is the first level, so the lists make up the rest: nested(3) gives {"value":
// 1, "deep": [[]]}. levels must be at least 1, since 0 would turn the count of -1 into a huge size
// and std::string would throw.
std::string nested(int levels)
{
    return R"({"value": 1, "deep": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Rows that fit two refusals settle which comes first: at 33 levels the depth is named although
// "deep" is an unknown field as well, and forty open lists closed by a brace are too deep before
// they are a syntax error. At 32 levels the unknown field is reported instead, which puts the
// limit between the two.
TEST(ChangeBody, ReadExactlyOnceWithItsReason)
{
    const auto put = ChangeKind::Put, patch = ChangeKind::Patch;
    const std::uint64_t all = ~std::uint64_t{0};
    // In the bits row, set [0, 3] becomes the mask 1 + 8 = 9 and clear [1] becomes 2.
    // 9007199254740993 would come out as 9007199254740992 if it passed through a double. The NUL
    // row gives its length, 14, because a plain C string would end at the NUL: twelve bytes of
    // object, the NUL at offset 12, then the x.
    const BodyCase cases[] = {
        {"a value", put, R"({"value": 165})", 8, RegisterChange::wholeValue(165), ""},
        {"white space all round", put, " \r\n\t{ \"value\" :\n7 } \n", 8, RegisterChange::wholeValue(7), ""},
        {"bits", patch, R"({"set": [0, 3], "clear": [1]})", 8, RegisterChange::someBits(9, 2), ""},
        {"2^64-1 at 64 bits", put, R"({"value": 18446744073709551615})", 64, RegisterChange::wholeValue(all),
         ""},
        {"2^53+1, no double in between", put, R"({"value": 9007199254740993})", 64,
         RegisterChange::wholeValue(9007199254740993u), ""},
        {"bit 63", patch, R"({"set": [63]})", 64, RegisterChange::someBits(std::uint64_t{1} << 63, 0), ""},
        {"2^64", put, R"({"value": 18446744073709551616})", 64, std::nullopt,
         "\"value\" 18446744073709551616 is out of range: 0 to 18446744073709551615"},
        {"2^64 as a bit", patch, R"({"set": [18446744073709551616]})", 64, std::nullopt,
         "out of range: 0 to 63"},
        {"below zero", put, R"({"value": -1})", 8, std::nullopt, "\"value\" -1 is out of range: 0 to 255"},
        {"minus zero", put, R"({"value": -0})", 8, std::nullopt, "-0 is out of range"},
        {"far below zero", put, R"({"value": -99999999999999999999})", 8, std::nullopt, "out of range"},
        {"a float", put, R"({"value": 1.0})", 8, std::nullopt, "\"value\" must be an integer, not 1.0"},
        {"an exponent", put, R"({"value": 1E2})", 8, std::nullopt, "must be an integer, not 1E2"},
        {"a boolean", put, R"({"value": false})", 8, std::nullopt, "must be a number, not false"},
        {"a string", put, R"({"value": "1"})", 8, std::nullopt, "must be a number, not a string"},
        {"an object", put, R"({"value": {}})", 8, std::nullopt, "must be a number, not an object"},
        {"a float bit", patch, R"({"clear": [0.5]})", 8, std::nullopt,
         "a bit in \"clear\" must be an integer"},
        {"a pulse of no time", patch, R"({"pulse": {"Gate": 0}})", 8, std::nullopt,
         "the pulse of \"Gate\" 0 is out of range: 1 to "},
        {"a pulse neither list nor object", patch, R"({"pulse": 5})", 8, std::nullopt,
         "\"pulse\" must be a list of outputs or an object of output to milliseconds"},
        {"a bit to pulse out of range", patch, R"({"pulse": [64]})", 8, std::nullopt,
         "a bit in \"pulse\" 64 is out of range: 0 to 63"},
        {"outputs not a list", patch, R"({"on": "Pump"})", 8, std::nullopt,
         "\"on\" must be a list of output names or bit numbers"},
        {"a bit to toggle not a number", patch, R"({"toggle": [true]})", 8, std::nullopt,
         "a bit in \"toggle\" must be a number, not true"},
        {"a key twice", put, R"({"value": 1, "value": 1})", 8, std::nullopt,
         "the key \"value\" is given twice"},
        {"a key twice, escaped", put, R"({"value": 1, "\u0076alue": 1})", 8, std::nullopt, "given twice"},
        {"a key twice, deep down", put, R"({"value": 1, "x": [{"a": 1, "a": 2}]})", 8, std::nullopt,
         "the key \"a\" is given twice"},
        {"the same key in two objects", put, R"({"value": 1, "x": [{"a": 1}, {"a": 2}]})", 8, std::nullopt,
         "unknown field \"x\""},
        {"32 levels", put, nested(32), 8, std::nullopt, "unknown field \"deep\""},
        {"33 levels", put, nested(33), 8, std::nullopt, "the body nests deeper than 32 levels"},
        {"deep before broken", put, std::string(40, '[') + "}", 8, std::nullopt, "nests deeper than 32"},
        {"a byte order mark", put, "\xEF\xBB\xBF{\"value\": 1}", 8, std::nullopt, "byte order mark"},
        {"a NUL after the object", put, std::string("{\"value\": 1}\0x", 14), 8, std::nullopt,
         "the body is not JSON: a NUL byte at byte 12"},
        {"something after the object", put, R"({"value": 1} {})", 8, std::nullopt,
         "the body is not JSON: syntax error while parsing value - unexpected '{'; expected end of input at "
         "byte 13"},
        {"empty", put, "", 8, std::nullopt, "the body is not JSON"},
        {"not UTF-8", put, "{\"value\": 1, \"\xff\": 1}", 8, std::nullopt, "the body is not JSON"},
        {"a list", put, "[1]", 8, std::nullopt, "the body must be a JSON object"},
        {"a number alone", put, "165", 8, std::nullopt, "the body must be a JSON object"},
        {"an unknown field", patch, R"({"set": [1], "flip": [2]})", 8, std::nullopt,
         "unknown field \"flip\""},
        {"set and cleared", patch, R"({"set": [5], "clear": [5]})", 8, std::nullopt, "bit 5 is both"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parseChange(c.kind, QByteArray::fromStdString(c.body), c.bits);
        if (c.change) {
            // An ASSERT leaves the whole test at once, so *parsed is not read when it holds an
            // error; the rows after it are then not run.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            const RegisterChange& got = *parsed;
            EXPECT_EQ(got.whole, c.change->whole);
            EXPECT_EQ(got.value, c.change->value);
            EXPECT_EQ(got.set, c.change->set);
            EXPECT_EQ(got.clear, c.change->clear);
        } else {
            ASSERT_FALSE(parsed.has_value());
            // The row's text is looked for anywhere in the reason, so a fragment will do; an empty
            // one would match whatever was said.
            EXPECT_NE(parsed.error().find(c.says), std::string::npos) << parsed.error();
        }
    }
}

// A syntax error's reason quotes none of the body: its bytes would reach the log.
TEST(ChangeBody, ASyntaxErrorQuotesNothingOfTheBody)
{
    // Three ways to break the syntax: a control byte inside a misspelt literal, a UTF-8 lead byte
    // with no continuation byte after it (0x28 is an opening bracket), and a comma with no key
    // behind it.
    for (const char* body : {"{\"value\": tru\x1b[2J}", "{\"value\": \"\xc3\x28\"}", "{\"value\": 1,}"}) {
        const auto parsed = parseChange(ChangeKind::Put, body, 8);
        ASSERT_FALSE(parsed.has_value()) << body;
        const std::string& why = parsed.error();
        EXPECT_EQ(why.rfind("the body is not JSON: ", 0), 0u) << why;
        // nlohmann's own message opens with a [json.exception...] tag and quotes the input it last
        // read; both have to be gone from the reason.
        EXPECT_EQ(why.find("last read"), std::string::npos) << why;
        EXPECT_EQ(why.find("json.exception"), std::string::npos) << why;
        // Printable ASCII is required. Where char is signed, a byte from 0x80 up is negative and
        // fails the first half; where it is unsigned, it fails the second.
        for (const char c : why)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << why;
    }
}

// The documents are compared as text, not parsed, so the order of the keys, the missing white
// space and the digits of large integers all count. A parsed comparison would ignore the order.
TEST(ServiceJson, TheStateInItsOrderWithEveryValueExact)
{
    RegisterState state{"/dev/ttyUSB0", 8, std::nullopt, true, 0};
    EXPECT_EQ(
        stateJson(state),
        R"({"port":"/dev/ttyUSB0","bits":8,"value":null,"online":true,"seq":0,"outputs":[],"interlocks":[],"saved":true})");
    state = {"/dev/ttyUSB1", 64, ~std::uint64_t{0}, false, 9007199254740993u};
    EXPECT_EQ(stateJson(state),
              R"({"port":"/dev/ttyUSB1","bits":64,"value":18446744073709551615,"online":false,)"
              R"("seq":9007199254740993,"outputs":[],"interlocks":[],"saved":true})");
    // The board's name when its file gives one; each output with its active level and its time
    // left while one runs, its on unknown (null) while the value is; the interlocks by name.
    state = {"/dev/ttyUSB0", 2, std::nullopt, true, 3, "Greenhouse"};
    // The inner braces are the output's bit, name, kind and whether it is on; after them come the
    // milliseconds left and the active level. Pump has no time left, so off_in_ms is absent; Gate
    // names no level and is written as "high".
    state.outputs = {{{0, "Pump", OutputKind::Switch, true}, std::nullopt, ActiveLevel::Low},
                     {{1, "Gate", OutputKind::Button, std::nullopt}, 250}};
    state.interlocks = {{"door", {"Pump", "Gate"}, 300}};
    EXPECT_EQ(
        stateJson(state),
        R"({"port":"/dev/ttyUSB0","bits":2,"value":null,"online":true,"seq":3,)"
        R"("name":"Greenhouse","outputs":[{"bit":0,"name":"Pump","kind":"switch","active":"low","on":true},)"
        R"({"bit":1,"name":"Gate","kind":"button","active":"high","on":null,"off_in_ms":250}],)"
        R"("interlocks":[{"name":"door","outputs":["Pump","Gate"],"dead_time_ms":300}],"saved":true})");
    // While the state file cannot be written, and who asked for the last change that latched.
    state.saved = false;
    state.by = "HTTP 127.0.0.1";
    EXPECT_TRUE(stateJson(state).endsWith(R"(,"saved":false,"by":"HTTP 127.0.0.1"})"))
        << stateJson(state).constData();
    // A device's name is any bytes: quoted and escaped, never breaking the document.
    state.port = "/dev/a\"b\\c\n\xff";
    // The lone 0xFF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. Quote,
    // backslash and newline get their two-character escapes.
    EXPECT_TRUE(stateJson(state).startsWith("{\"port\":\"/dev/a\\\"b\\\\c\\n\xEF\xBF\xBD\",\"bits\":2,"))
        << stateJson(state).toStdString();
}

// What a client builds its board from: each output's active level and each interlock's
// members by name, as the board has them.
TEST(ServiceJson, TheBoardsLevelsAndInterlocksAreInTheState)
{
    BoardConfig config;
    config.bits = 3;
    // Bit 1 gets no entry, so the expected document shows what the board fills in for it: the name
    // "Bit 1", a switch, active high.
    for (const auto& [bit, name] : {std::pair{0, "Up"}, std::pair{2, "Down"}}) {
        OutputConfig output;
        output.bit = bit;
        output.name = name;
        output.active = ActiveLevel::Low;
        config.outputs.push_back(output);
    }
    config.interlocks = {{"door", {0, 2}, 300}};
    const Board board(config);
    // 0b101 drives bits 0 and 2 high, which is off for active-low outputs, and bit 1 low, which is
    // off for an active-high one: hence "on":false three times.
    RegisterState state{"/dev/ttyUSB0", 3, 0b101, true, 1};
    for (OutputState& output : board.states(state.value))
        state.outputs.push_back({std::move(output)});
    // Has to follow the loop: the outputs pushed there are given no active level, and the expected
    // "low" of bits 0 and 2 comes from this call, as do the interlock's members, turned from bits
    // 0 and 2 into names.
    describeBoard(state, board);
    EXPECT_EQ(stateJson(state),
              R"({"port":"/dev/ttyUSB0","bits":3,"value":5,"online":true,"seq":1,"outputs":[)"
              R"({"bit":0,"name":"Up","kind":"switch","active":"low","on":false},)"
              R"({"bit":1,"name":"Bit 1","kind":"switch","active":"high","on":false},)"
              R"({"bit":2,"name":"Down","kind":"switch","active":"low","on":false}],)"
              R"("interlocks":[{"name":"door","outputs":["Up","Down"],"dead_time_ms":300}],"saved":true})");
}

// With the chain read back: the word's confirmation after "online", the bits that differed
// and the problem on a mismatch, and each output's own mark; nothing confirmed while offline.
TEST(ServiceJson, TheChainsAnswerIsInTheStateOnlyWithAWireBack)
{
    // perBit false: a stuck line, the register not answering.
    const auto answered = [](std::optional<bool> confirmed, std::uint64_t differing, bool perBit,
                             std::string problem) {
        return Confirmer::State{confirmed, differing, perBit, std::move(problem), 4, perBit};
    };
    struct Case {
        const char* what;
        Confirmer::State readback;
        bool online;
        const char* top;      // from "online" to "seq"
        const char* outputs;  // each output's "confirmed", bits 0 to 3
    };
    // The differing mask becomes a list of bits: 0b1010 gives [1,3] and, with perBit, marks just
    // those two false. Without perBit a single differing bit, 0b0100, still makes all four marks
    // false. The offline row keeps its mismatch in the readback and must show none of it.
    const Case cases[] = {
        {"nothing compared yet", answered(std::nullopt, 0, true, ""), true,
         R"("online":true,"confirmed":null,)", "null null null null"},
        {"confirmed", answered(true, 0, true, ""), true, R"("online":true,"confirmed":true,)",
         "true true true true"},
        {"two bits differ", answered(false, 0b1010, true, "the chain answered other bits than were latched"),
         true,
         R"("online":true,"confirmed":false,"mismatch":[1,3],)"
         R"("problem":"the chain answered other bits than were latched",)",
         "true false true false"},
        {"a register that does not answer", answered(false, 0b0100, false, Confirmer::kNotAnswering), true,
         R"("online":true,"confirmed":false,"mismatch":[2],)"
         R"("problem":"the register does not answer: check its power and the QH' wire",)",
         "false false false false"},
        {"offline after a mismatch", answered(false, 0b0001, true, "bit 0 reads back 1"), false,
         R"("online":false,"confirmed":null,)", "null null null null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterState state{"/dev/ttyUSB0", 4, 0b0110, c.online, 2};
        for (int bit = 0; bit < 4; ++bit)
            state.outputs.push_back(
                {{bit, "Bit " + std::to_string(bit), OutputKind::Switch, bit == 1 || bit == 2}});
        state.readback = c.readback;
        const auto json = nlohmann::json::parse(stateJson(state).toStdString());
        // The text is searched from "value" through to "seq" without a gap, so a stray "mismatch"
        // or "problem" in a row that expects none makes the search fail.
        EXPECT_NE(stateJson(state).toStdString().find(std::string(R"("value":6,)") + c.top + R"("seq":2,)"),
                  std::string::npos)
            << stateJson(state).toStdString();
        std::string marks;
        // output is const here, and nlohmann's operator[] on a const object requires the key to
        // exist rather than adding it. dump gives true, false or null, joined by spaces to compare
        // with the row.
        for (const auto& output : json["outputs"])
            marks += (marks.empty() ? "" : " ") + output["confirmed"].dump();
        EXPECT_EQ(marks, c.outputs);
    }
    // Without a wire back the state has none of it.
    RegisterState plain{"/dev/ttyUSB0", 1, 1, true, 1};
    plain.outputs = {{{0, "Bit 0", OutputKind::Switch, true}}};
    EXPECT_EQ(
        stateJson(plain),
        R"({"port":"/dev/ttyUSB0","bits":1,"value":1,"online":true,"seq":1,"outputs":[)"
        R"({"bit":0,"name":"Bit 0","kind":"switch","active":"high","on":true}],"interlocks":[],"saved":true})");
}

TEST(ServiceJson, AnErrorBodyIsOneFieldWhateverItsText)
{
    EXPECT_EQ(jsonError("no such page: /x"), R"({"error":"no such page: /x"})");
    EXPECT_EQ(jsonError("a \"quote\"\tand \x01"), R"({"error":"a \"quote\"\tand \u0001"})");
    EXPECT_EQ(jsonError("not UTF-8: \xC3"), "{\"error\":\"not UTF-8: \xEF\xBF\xBD\"}");
}

}  // namespace
