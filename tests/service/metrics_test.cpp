// The metrics' text: the register's state and the counters as Prometheus reads them, label
// values escaped, the histogram's buckets cumulative, the broker's gauge only once told.
#include "service/http/metrics.h"
#include "tests/service/metrics_text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// outputs stays empty, so tests that use this state directly see the metrics' own names for the
// bits, such as "Bit 63".
RegisterState online(std::optional<std::uint64_t> value, int bits = 8, std::uint64_t seq = 0)
{
    return {"/dev/ttyUSB0", bits, value, true, seq};
}

// Renders the metrics and reads the text back. ADD_FAILURE does not stop the test, so all the
// faults found in the format are reported, and a test that scrapes checks the format as well as
// its own values.
MetricsText scrape(const Metrics& metrics, const RegisterState& state)
{
    const MetricsText text = MetricsText::parse(metrics.render(state));
    for (const std::string& fault : text.faults)
        ADD_FAILURE() << fault;
    return text;
}

}  // namespace

// The state as the service gives it: each output's name, and on after its active level.
RegisterState withOutputs(const Board& board, std::uint64_t value, std::uint64_t seq = 0)
{
    RegisterState state = online(value, board.bits(), seq);
    for (const OutputState& output : board.states(value))
        state.outputs.push_back({output});
    return state;
}

// The three names hold the characters a label value must escape: a quote, a backslash and a
// newline. Bit 3 is not configured and so takes the name "Bit 3" and active high.
Board namedBoard()
{
    BoardConfig config;
    config.bits = 4;
    const auto out = [](int bit, const char* name, ActiveLevel active) {
        OutputConfig o;
        o.bit = bit;
        o.name = name;
        o.active = active;
        return o;
    };
    config.outputs = {out(0, "Pump \"A\"", ActiveLevel::Low), out(1, "C:\\fan", ActiveLevel::High),
                      out(2, "two\nlines", ActiveLevel::Low)};
    return Board(config);
}

TEST(Metrics, OutputsAreOnAfterTheirActiveLevelUnderTheirNamesEscaped)
{
    Metrics metrics;
    const Board board = namedBoard();
    struct Case {
        std::uint64_t value;
        int on[4];  // bits 0 to 3: active low, high, low, and "Bit 3" active high
    };
    // The outputs that are on are the raw value with the active-low bits, 0b0101, flipped: 0b0000
    // turns bits 0 and 2 on, 0b1010 turns on all four and 0b0101 none.
    const Case cases[] = {
        {0b0000, {1, 0, 1, 0}}, {0b1111, {0, 1, 0, 1}}, {0b1010, {1, 1, 1, 1}}, {0b0101, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        const MetricsText m = scrape(metrics, withOutputs(board, c.value, 7));
        // Keys are the sample as it stands in the text, escapes included, since MetricsText does
        // not undo them. The backslashes are doubled once more here for C++.
        EXPECT_EQ(m["tavolin_output_on{bit=\"0\",name=\"Pump \\\"A\\\"\"}"], c.on[0]) << c.value;
        EXPECT_EQ(m["tavolin_output_on{bit=\"1\",name=\"C:\\\\fan\"}"], c.on[1]) << c.value;
        EXPECT_EQ(m["tavolin_output_on{bit=\"2\",name=\"two\\nlines\"}"], c.on[2]) << c.value;
        EXPECT_EQ(m["tavolin_output_on{bit=\"3\",name=\"Bit 3\"}"], c.on[3]) << c.value;
        EXPECT_EQ(m["tavolin_register_value"], static_cast<double>(c.value)) << "the raw bits";
        EXPECT_FALSE(m.has("tavolin_output_on{bit=\"4\",name=\"Bit 4\"}")) << "only the register's bits";
        EXPECT_EQ(m.types.at("tavolin_output_on"), "gauge");
        EXPECT_EQ(m.types.at("tavolin_register_value"), "gauge");
        EXPECT_EQ(m["tavolin_online"], 1);
        EXPECT_EQ(m["tavolin_latches_total"], 7);
        EXPECT_EQ(m.types.at("tavolin_latches_total"), "counter");
    }
}

TEST(Metrics, NothingIsSaidOfOutputsBeforeTheFirstLatchNorOfAPortAway)
{
    Metrics metrics;
    RegisterState away = online(std::nullopt);
    away.online = false;
    const MetricsText m = scrape(metrics, away);
    EXPECT_EQ(m["tavolin_online"], 0);
    EXPECT_EQ(m.types.at("tavolin_output_on"), "gauge");
    // Looking up one key would show just that this exact label is absent, so the samples are
    // walked for any that starts with either name. The family's TYPE line is still there, without
    // samples.
    for (const auto& [sample, value] : m.samples) {
        EXPECT_EQ(sample.rfind("tavolin_output_on", 0), std::string::npos) << sample;
        EXPECT_EQ(sample.rfind("tavolin_register_value", 0), std::string::npos) << sample;
    }
    // The widest register's top bit is read without overflow.
    const MetricsText wide = scrape(metrics, online(std::uint64_t{1} << 63, 64));
    EXPECT_EQ(wide["tavolin_output_on{bit=\"63\",name=\"Bit 63\"}"], 1);
    EXPECT_EQ(wide["tavolin_output_on{bit=\"62\",name=\"Bit 62\"}"], 0);
    // 2^63 is a power of two and exact as a double, so plain equality holds.
    EXPECT_EQ(wide["tavolin_register_value"], 9223372036854775808.0);
}

TEST(Metrics, TransfersFillCumulativeBucketsEachAtMostItsBound)
{
    Metrics metrics;
    for (const std::chrono::microseconds took : {500us, 1000us, 3000us, 10000us, 150000us})
        metrics.recordTransfer(took);
    const MetricsText m = scrape(metrics, online(0));
    EXPECT_EQ(m.types.at("tavolin_transfer_seconds"), "histogram");
    // A bound is inclusive and a bucket counts the shorter transfers too: 500 and 1000 us are both
    // in 0.001, 3000 us first counts in 0.005, 10000 us in 0.01, and 150000 us is beyond 0.1 and
    // so appears in +Inf alone.
    const std::pair<const char*, double> buckets[] = {{"0.001", 2}, {"0.002", 2}, {"0.005", 3}, {"0.01", 4},
                                                      {"0.02", 4},  {"0.05", 4},  {"0.1", 4},   {"+Inf", 5}};
    for (const auto& [le, count] : buckets)
        EXPECT_EQ(m["tavolin_transfer_seconds_bucket{le=\"" + std::string(le) + "\"}"], count) << le;
    EXPECT_EQ(m["tavolin_transfer_seconds_count"], 5);
    // 500 + 1000 + 3000 + 10000 + 150000 us is 164500 us, or 0.1645 s; the tolerance allows for
    // binary rounding.
    EXPECT_NEAR(m["tavolin_transfer_seconds_sum"], 0.1645, 1e-9);
}

TEST(Metrics, AnswersAreCountedByStatusAndTheBrokerOnlyOnceTold)
{
    Metrics metrics;
    for (const unsigned status : {200u, 400u, 200u, 503u})
        metrics.countAnswer(status);
    MetricsText m = scrape(metrics, online(0));
    EXPECT_EQ(m["tavolin_requests_total{code=\"200\"}"], 2);
    EXPECT_EQ(m["tavolin_requests_total{code=\"400\"}"], 1);
    EXPECT_EQ(m["tavolin_requests_total{code=\"503\"}"], 1);
    EXPECT_FALSE(m.has("tavolin_requests_total{code=\"404\"}"));
    EXPECT_FALSE(m.types.count("tavolin_mqtt_connected")) << "no broker configured";
    // Once told, a broker that is away is a sample of 0 and not a missing one, which the lookup
    // would give as -1.
    for (const bool connected : {true, false}) {
        metrics.setMqttConnected(connected);
        m = scrape(metrics, online(0));
        EXPECT_EQ(m["tavolin_mqtt_connected"], connected ? 1 : 0);
    }
}

// With the chain read back only: the confirmation a gauge, none while unknown (nothing compared
// yet, the port away), and the mismatches a counter that goes on through either.
TEST(Metrics, TheChainsAnswerOnlyWithAWireBackAndNoGuessWhileUnknown)
{
    Metrics metrics;
    const MetricsText plain = scrape(metrics, online(0x5A));
    EXPECT_FALSE(plain.types.count("tavolin_confirmed"));
    EXPECT_FALSE(plain.types.count("tavolin_readback_mismatches_total"));
    struct Case {
        const char* what;
        std::optional<bool> confirmed;
        bool online;
        double gauge;  // -1: no sample
    };
    const Case cases[] = {{"nothing compared yet", std::nullopt, true, -1},
                          {"confirmed", true, true, 1},
                          {"differing", false, true, 0},
                          {"offline after a mismatch", false, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterState state = online(0x5A);
        state.online = c.online;
        state.readback = Confirmer::State{};
        state.readback->confirmed = c.confirmed;
        // The count is 3 in all four rows, so it must be written even while the port is away or
        // nothing has been compared.
        state.readback->mismatches = 3;
        const MetricsText m = scrape(metrics, state);
        EXPECT_EQ(m.types.at("tavolin_confirmed"), "gauge");
        EXPECT_EQ(m.has("tavolin_confirmed"), c.gauge >= 0);
        // A missing sample reads as -1, the same number the row uses for none, so one comparison
        // serves both kinds of row.
        EXPECT_EQ(m["tavolin_confirmed"], c.gauge);
        EXPECT_EQ(m.types.at("tavolin_readback_mismatches_total"), "counter");
        EXPECT_EQ(m["tavolin_readback_mismatches_total"], 3);
    }
}
