/*
 * Counts HTTP answers and transfers as they are reported, and turns these counts, together with a
 * register state handed in, into one Prometheus text. The recording methods only change members;
 * render changes nothing and appends to a single string, one metric family after another. Within a
 * family the HELP and TYPE lines come first and its samples directly after, so a new metric has to
 * keep its two calls in that order. Where a value is not known, the sample is left out instead of
 * being written as 0.
 */
#include "service/http/metrics.h"

#include "board/names.h"

#include <charconv>

namespace {

// The shortest text that reads back as the same double, as Prometheus parses floats.
std::string number(double value)
{
    // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308, so
    // 32 are enough. to_chars writes no terminating NUL, which is why the string is built from the
    // returned end.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}

// The help text goes in unescaped, so it must stay on one line and hold no backslash.
void family(std::string& out, const char* name, const char* type, const char* help)
{
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

// The name may already carry its labels in braces; their values must have been escaped by then. No
// timestamp is written, so Prometheus takes the time of the scrape.
void sample(std::string& out, const std::string& name, const std::string& value)
{
    out += name + " " + value + "\n";
}

}  // namespace

// Works in one pass over the input, so a backslash added here is not escaped again: a"b becomes
// a\"b, and a lone backslash becomes two.
std::string escapeLabelValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The first answer with a status creates its entry at 0 before counting it, so a status that was
// never answered has no entry and no sample.
void Metrics::countAnswer(unsigned status)
{
    ++answers_[status];
}

void Metrics::recordTransfer(std::chrono::steady_clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    ++transfers_;
    transferSeconds_ += seconds;
    // Bounds are inclusive and the first that fits takes the transfer: 3 ms and exactly 5 ms both
    // go to 0.005. One of 200 ms fits none and is held by transfers_ and the sum alone. Without
    // the break, renderTransfers would count a transfer several times, since it adds the buckets
    // up itself.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++inBucket_[i];
            break;
        }
    }
}

void Metrics::setMqttConnected(bool connected)
{
    mqttConnected_ = connected;
}

std::string Metrics::render(const RegisterState& state) const
{
    std::string out;
    family(out, "tavolin_online", "gauge", "Whether the port is open and answering (1) or not (0).");
    sample(out, "tavolin_online", state.online ? "1" : "0");
    renderOutputs(out, state);
    family(out, "tavolin_latches_total", "counter", "Values latched since the service started.");
    sample(out, "tavolin_latches_total", std::to_string(state.seq));
    renderReadback(out, state);
    renderTransfers(out);
    renderAnswers(out);
    // Tests whether setMqttConnected was ever called, not what it was told: a broker that is now
    // disconnected still gets its family, with 0.
    if (mqttConnected_) {
        family(out, "tavolin_mqtt_connected", "gauge",
               "Whether the MQTT broker is connected (1) or not (0).");
        sample(out, "tavolin_mqtt_connected", *mqttConnected_ ? "1" : "0");
    }
    return out;
}

// Nothing is known of the outputs before the first latch: no sample then, rather than a
// guess that would read as off. A state without its outputs (a bare register) names each bit
// as the window does, every output active high.
void Metrics::renderOutputs(std::string& out, const RegisterState& state) const
{
    family(out, "tavolin_output_on", "gauge",
           "Whether the output is on (1) or off (0), after its active level: an active-low output is on "
           "at bit 0.");
    if (state.value) {
        // Each bit falls back on its own, so a list of outputs shorter than the register, or an
        // output without its on state, still gives a sample. With the value 5, three bits and no
        // outputs, bits 0, 1 and 2 read 1, 0 and 1.
        for (int bit = 0; bit < state.bits; ++bit) {
            const auto at = static_cast<std::size_t>(bit);
            const bool known = at < state.outputs.size() && state.outputs[at].on;
            const bool on = known ? *state.outputs[at].on : ((*state.value >> bit) & 1) != 0;
            const std::string name = at < state.outputs.size() ? state.outputs[at].name : defaultName(bit);
            sample(out,
                   "tavolin_output_on{bit=\"" + std::to_string(bit) + "\",name=\"" + escapeLabelValue(name) +
                       "\"}",
                   on ? "1" : "0");
        }
    }
    // A float holds every value up to 2^53 exactly: a wider register's value is rounded.
    family(out, "tavolin_register_value", "gauge",
           "The register's raw bits as last latched, bit I being 2^I, before any active level.");
    if (state.value)
        sample(out, "tavolin_register_value", std::to_string(*state.value));
}

// Only with the chain read back. Unknown (before the first comparison, while offline) is no
// sample, as for the outputs: a 0 would read as a fault.
void Metrics::renderReadback(std::string& out, const RegisterState& state) const
{
    // Without a readback both families are left out, headers included. With one whose confirmed is
    // unset, only that sample is missing and the mismatch counter is still written.
    const std::optional<Confirmer::State> readback = shownReadback(state);
    if (!readback)
        return;
    family(out, "tavolin_confirmed", "gauge",
           "Whether the chain's answer confirmed the word last latched (1) or differed from it (0).");
    if (readback->confirmed)
        sample(out, "tavolin_confirmed", *readback->confirmed ? "1" : "0");
    family(out, "tavolin_readback_mismatches_total", "counter",
           "Answers of the chain that differed from the word latched, since the service started.");
    sample(out, "tavolin_readback_mismatches_total", std::to_string(readback->mismatches));
}

void Metrics::renderTransfers(std::string& out) const
{
    family(out, "tavolin_transfer_seconds", "histogram",
           "How long each transfer took, from DTR raised to its latch (DTR lowered).");
    // The format wants each bucket to include all the lower ones, while inBucket_ holds every
    // transfer once, hence the running sum. After transfers of 3 ms and 200 ms, 0.001 and 0.002
    // read 0, the buckets from 0.005 to 0.1 read 1, and +Inf reads 2.
    std::uint64_t atMost = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        atMost += inBucket_[i];
        sample(out, "tavolin_transfer_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"}",
               std::to_string(atMost));
    }
    // Taken from transfers_ and not from the running sum, which lacks the transfers slower than
    // the last bound. It must equal the _count sample below.
    sample(out, "tavolin_transfer_seconds_bucket{le=\"+Inf\"}", std::to_string(transfers_));
    sample(out, "tavolin_transfer_seconds_sum", number(transferSeconds_));
    sample(out, "tavolin_transfer_seconds_count", std::to_string(transfers_));
}

void Metrics::renderAnswers(std::string& out) const
{
    family(out, "tavolin_requests_total", "counter", "HTTP requests answered, by status.");
    for (const auto& [status, count] : answers_)
        sample(out, "tavolin_requests_total{code=\"" + std::to_string(status) + "\"}", std::to_string(count));
}
