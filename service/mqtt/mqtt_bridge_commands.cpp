/*
 * Turns a command message into a change of outputs and hands it to the service. onCommand tries
 * the topic as the whole value, one bit, a pulse and an interlock, in that order, and the first
 * match settles it. A payload that parses becomes one RegisterChange for submit; any other costs a
 * log line and changes nothing. Whether the change latched is known only to submit's callback, so
 * onCommand's true means that the topic was recognised, not that an output moved.
 */
#include "service/mqtt/mqtt_bridge.h"

#include "service/log_text.h"
#include "service/register_service.h"

#include <charconv>

namespace {

// A pulse's length: empty for the output's own, else whole milliseconds.
Expected<std::optional<std::int64_t>> pulseLength(const QByteArray& payload)
{
    const std::string text = commandText(payload);
    if (text.empty())
        return std::optional<std::int64_t>();
    std::int64_t ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // from_chars stops at the first character it cannot use and still reports success: "500ms"
    // gives 500 with end at the "m". Comparing end with the text's end refuses it.
    if (error != std::errc() || end != text.data() + text.size())
        return unexpected("not a length in milliseconds, nor empty for the output's own");
    return std::optional(ms);
}

OutputsChange turning(int bit, bool on)
{
    OutputsChange change;
    (on ? change.on : change.off).emplace_back(std::in_place_type<std::int64_t>, bit);
    return change;
}

// Names every bit of the lock in one change, so the old output goes off and the new one on
// together: for bits 2, 3, 4 with 3 chosen, on is {3} and off is {2, 4}. An empty choice equals no
// bit, which turns them all off.
OutputsChange choose(const Interlock& lock, std::optional<int> chosen)
{
    OutputsChange change;
    for (const int bit : lock.bits)
        (chosen == bit ? change.on : change.off).emplace_back(std::in_place_type<std::int64_t>, bit);
    return change;
}

}  // namespace

// A command of this node's, submitted, or logged with why it is not.
bool MqttBridge::onCommand(const std::string& topic, const QByteArray& payload)
{
    // Topic and payload come from outside, so both are escaped before they enter a log line or the
    // change's "by".
    const std::string what = escapeForLog(topic) + " " + quotedForLog(payload.toStdString());
    if (topic == topics_.set()) {
        const auto value = parseSetPayload(payload, board_.bits());
        if (!value)
            options_.log("MQTT: ignored " + what + ": " + value.error());
        else
            submit(what, RegisterChange::wholeValue(*value));
        return true;
    }
    if (const auto bit = topics_.bitOfSetTopic(topic, board_.bits())) {
        const auto on = parseSwitchPayload(payload);
        if (!on)
            options_.log("MQTT: ignored " + what + ": not ON or OFF");
        else
            submit(what, RegisterChange::outputs(turning(*bit, *on)));
        return true;
    }
    if (const auto bit = topics_.bitOfSetTopic(topic, board_.bits(), "/pulse")) {
        const auto ms = pulseLength(payload);
        if (!ms) {
            options_.log("MQTT: ignored " + what + ": " + ms.error());
            return true;
        }
        OutputsChange pulse;
        // An empty *ms goes along as it is and stands for the output's own length.
        pulse.pulse.emplace_back(std::int64_t{*bit}, *ms);
        submit(what, RegisterChange::outputs(pulse));
        return true;
    }
    if (const auto key = topics_.interlockOfSetTopic(topic)) {
        for (const Interlock& lock : board_.interlocks()) {
            if (interlockKey(lock) != *key)
                continue;
            const std::string text = commandText(payload);
            std::optional<int> chosen;
            for (const int bit : lock.bits)
                if (board_.output(bit).name == text)
                    chosen = bit;
            // Names are compared before Off, so an output whose own name is the Off text is still
            // chosen.
            if (!chosen && text != kSelectOff)
                options_.log("MQTT: ignored " + what + ": not Off nor the name of one of its outputs");
            else
                submit(what, RegisterChange::outputs(choose(lock, chosen)));
            return true;
        }
        std::string known;
        for (const Interlock& lock : board_.interlocks())
            known += (known.empty() ? "" : ", ") + interlockKey(lock);
        options_.log("MQTT: ignored " + escapeForLog(topic) + ": no interlock " + escapeForLog(*key) +
                     " on this board" +
                     (known.empty() ? " (it has none)" : " (its interlocks: " + known + ")"));
        return true;
    }
    options_.log("MQTT: ignored " + escapeForLog(topic) + ": not a bit of this " +
                 std::to_string(board_.bits()) + "-bit register");
    return false;
}

// The service's queue keeps the interlocks, the dead times and the pulses' ends, as for
// every other face; what it refuses is logged here, once.
void MqttBridge::submit(const std::string& what, const RegisterChange& asked)
{
    RegisterChange change = asked;
    change.by = "MQTT " + what;
    // The callback holds its own copy of what, since it may run after onCommand's string is gone.
    service_.submit(change, [this, what](const RegisterService::Result& result) {
        if (result.latched)
            return;
        using Refused = RegisterService::Result::Refused;
        const std::string& why = result.latched.error().why;
        switch (result.latched.error().kind) {
        case Refused::Invalid: options_.log("MQTT: ignored " + what + ": " + why); break;
        case Refused::Interlock:
            options_.log("MQTT: refused " + what + ": " + why + "; nothing was latched");
            break;
        case Refused::Unavailable: options_.log("MQTT: " + what + " not applied: " + why); break;
        }
    });
}
