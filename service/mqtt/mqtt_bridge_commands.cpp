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
    if (error != std::errc() || end != text.data() + text.size())
        return unexpected("not a length in milliseconds, nor empty for the output's own");
    return std::optional(ms);
}

std::uint64_t allBits(int bits)
{
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

OutputsChange turning(int bit, bool on)
{
    OutputsChange change;
    (on ? change.on : change.off).emplace_back(std::in_place_type<std::int64_t>, bit);
    return change;
}

OutputsChange choose(const Interlock& lock, std::optional<int> chosen)
{
    OutputsChange change;
    for (const int bit : lock.bits)
        (chosen == bit ? change.on : change.off).emplace_back(std::in_place_type<std::int64_t>, bit);
    return change;
}

}  // namespace

// True when the topic is a command of this node's; each is applied or logged.
bool MqttBridge::onCommand(const std::string& topic, const QByteArray& payload)
{
    const std::string what = escapeForLog(topic) + " " + quotedForLog(payload.toStdString());
    if (topic == topics_.set()) {
        const auto value = parseSetPayload(payload, board_.bits());
        if (!value)
            options_.log("MQTT: ignored " + what + ": " + value.error());
        else
            apply(what, BitsChange{*value, ~*value & allBits(board_.bits()), {}}, true);
        return true;
    }
    if (const auto bit = topics_.bitOfSetTopic(topic, board_.bits())) {
        const auto on = parseSwitchPayload(payload);
        if (!on)
            options_.log("MQTT: ignored " + what + ": not ON or OFF");
        else
            apply(what, board_.change(turning(*bit, *on)));
        return true;
    }
    if (const auto bit = topics_.bitOfSetTopic(topic, board_.bits(), "/pulse")) {
        const auto ms = pulseLength(payload);
        if (!ms) {
            options_.log("MQTT: ignored " + what + ": " + ms.error());
            return true;
        }
        OutputsChange pulse;
        pulse.pulse.emplace_back(std::int64_t{*bit}, *ms);
        apply(what, board_.change(pulse));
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
            if (!chosen && text != kSelectOff)
                options_.log("MQTT: ignored " + what + ": not Off nor the name of one of its outputs");
            else
                apply(what, board_.change(choose(lock, chosen)));
            return true;
        }
    }
    return false;
}

// The change planned against the value as it stands: a change that breaks an interlock is
// refused here, and one that turns a member on while another is on becomes two latches with
// the group's dead time between them.
void MqttBridge::apply(const std::string& what, const Expected<BitsChange>& change, bool whole)
{
    if (!change) {
        options_.log("MQTT: ignored " + what + ": " + change.error());
        return;
    }
    const auto current = service_.state().value;
    const std::uint64_t wanted = whole ? change->set : (current.value_or(0) | change->set) & ~change->clear;
    const auto latches = board_.plan(current, wanted);
    if (!latches) {
        options_.log("MQTT: refused " + what + ": " + latches.error() + "; nothing was latched");
        return;
    }
    // Each latch as the change asked, with the bits the plan moves forced: a change queued
    // before it still counts, as it would without the plan.
    const RegisterChange asked = whole ? RegisterChange::wholeValue(change->set)
                                       : RegisterChange::someBits(change->set, change->clear);
    const std::uint64_t last = latches->back().value;
    const RegisterChange final = forcing(asked, last, last ^ wanted);
    std::vector<Step> steps;
    for (const Latch& latch : *latches)
        steps.push_back({forcing(final, latch.value, latch.value ^ last), latch.waitMs});
    submitSteps(what, std::move(steps), 0, change->pulses);
}

RegisterChange MqttBridge::forcing(const RegisterChange& change, std::uint64_t target, std::uint64_t mask)
{
    if (change.whole)
        return RegisterChange::wholeValue((change.value & ~mask) | (target & mask));
    return RegisterChange::someBits((change.set & ~mask) | (target & mask),
                                    (change.clear & ~mask) | (~target & mask));
}

// The next step after the last one's answer and its wait; the pulses' ends after the last.
void MqttBridge::submitSteps(const std::string& what, std::vector<Step> steps, std::size_t next,
                             std::vector<Pulse> pulses)
{
    service_.submit(
        steps[next].change, [this, what, steps, next, pulses](const RegisterService::Result& result) {
            if (result.error) {
                options_.log("MQTT: " + what + " not applied: " + *result.error);
                return;
            }
            if (next + 1 < steps.size()) {
                QTimer::singleShot(steps[next + 1].waitMs, this, [this, what, steps, next, pulses] {
                    submitSteps(what, steps, next + 1, pulses);
                });
                return;
            }
            for (const Pulse& pulse : pulses)
                endPulseLater(what, pulse);
        });
}

// Until the service's queue takes pulses itself, the off of a pulse is the bridge's own timer.
void MqttBridge::endPulseLater(const std::string& what, const Pulse& pulse)
{
    QTimer::singleShot(pulse.ms, this, [this, what, bit = pulse.bit] {
        const auto off = board_.change(turning(bit, false));
        service_.submit(
            RegisterChange::someBits(off->set, off->clear), [this, what](const RegisterService::Result& r) {
                if (r.error)
                    options_.log("MQTT: the end of the pulse of " + what + " not applied: " + *r.error);
            });
    });
}
