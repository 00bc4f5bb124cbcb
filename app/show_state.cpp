/*
 * Prints a service's register state on standard output. showState looks up the service, opens a
 * client and fetches the state as JSON text, then prints that text or hands it to stateTable,
 * which works from the text alone. A missing service or a failed request ends with status 1 before
 * anything is printed there.
 */
#include "app/show_state.h"

#include "app/service_client.h"
#include "driver/value_text.h"
#include "serial/error_report.h"
#include "serial/log_line.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

std::string stateTable(const std::string& json)
{
    // With exceptions off, malformed text parses to a discarded value, which is no object, so the
    // check below turns it into an empty table.
    const nlohmann::json state = nlohmann::json::parse(json, nullptr, false);
    if (!state.is_object() || !state.contains("outputs") || !state["outputs"].is_array())
        return {};
    const auto text = [](const nlohmann::json& j, const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    const int bits = state.value("bits", 8);
    std::string value = "unknown";
    // A null, missing or negative value stays "unknown".
    if (state.contains("value") && state["value"].is_number_unsigned()) {
        value = hexValueText(state["value"].get<std::uint64_t>(), bits);
    }
    std::string out = text(state, "port") + ": " + (state.value("online", false) ? "online" : "offline") +
                      ", value " + value + "\n";
    std::size_t width = 0;
    for (const nlohmann::json& o : state["outputs"])
        width = std::max(width, text(o, "name").size());
    for (const nlohmann::json& o : state["outputs"]) {
        const std::string name = text(o, "name");
        const std::string on = !o.contains("on") || o["on"].is_null() ? "unknown"
                               : o["on"].get<bool>()                  ? "on"
                                                                      : "off";
        // width is the longest name in bytes, so the kinds line up: beside a 7-byte name, a 5-byte
        // one gets 2 spaces of padding before the fixed two.
        std::string line = "bit " + std::to_string(o.value("bit", 0)) + "  " + name +
                           std::string(width - std::min(width, name.size()), ' ') + "  " + text(o, "kind") +
                           "  " + on;
        if (o.contains("off_in_ms") && o["off_in_ms"].is_number())
            line += " (off in " + std::to_string(o["off_in_ms"].get<std::int64_t>()) + " ms)";
        out += line + "\n";
    }
    return out;
}

int showState(const CommandLine& options, const std::string& device, const SystemPaths&)
{
    const std::optional<ServiceAddress> address = serviceFor(options, device);
    if (!address) {
        logLine(LogPriority::Error, "tavolin: --state: no service owns " + device +
                                        ", and nothing else knows what its register holds (a shift register "
                                        "cannot be read back); start one with --serve");
        return 1;
    }
    Expected<std::unique_ptr<ServiceClient>> client = ServiceClient::open(*address);
    // A failed open passes its error on as the body's, so the one check below reports both kinds
    // of failure.
    Expected<std::string> body = client ? (*client)->stateText() : unexpected(client.error());
    if (!body) {
        printError(SerialError(kServiceErrorNumber, body.error()));
        return 1;
    }
    const std::string shown = options.json ? *body + "\n" : stateTable(*body);
    std::fputs(shown.c_str(), stdout);
    return 0;
}
