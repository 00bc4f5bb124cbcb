/*
 * Reads the [serve] options, each with its place in the file so that a later rejection can point
 * there. An absent key leaves its option empty, which lets the command line's merging tell unset
 * from set. Plain strings go through one check for emptiness and control characters, and file
 * names go through it too before being anchored to the config's folder.
 */
#include "board/config_sections.h"
#include "board/names.h"
#include "board/toml_fields.h"

namespace {

// The key serves only to word the errors, so a list can pass a description of its entry instead.
Sourced<std::string> text(const toml::node& node, std::string_view key)
{
    std::string value = stringAt(node, key);
    if (value.empty())
        fault(node.source(), std::string(key) + " is empty");
    if (hasControlCharacter(value))
        fault(node.source(), std::string(key) + " holds a control character");
    return {std::move(value), placeOf(node.source())};
}

// A file named in the config is where the config says, not where the service was started.
Sourced<std::string> path(const toml::node& node, std::string_view key, const std::filesystem::path& folder)
{
    Sourced<std::string> given = text(node, key);
    const std::filesystem::path p(given.value);
    // With folder /etc/tavolin, "../token" becomes /etc/token. The folder is empty when the config
    // was given as a bare file name; the value then stays as written, relative to the working
    // directory. Normalizing works on the text alone and does not follow links.
    if (p.is_relative() && !folder.empty())
        given.value = (folder / p).lexically_normal().string();
    return given;
}

Sourced<std::vector<std::string>> hosts(const toml::node& node)
{
    // The place kept is the whole list's, while a bad entry is still reported at its own.
    Sourced<std::vector<std::string>> all{{}, placeOf(node.source())};
    for (const toml::node& host : arrayAt(node, "allow_host"))
        all.value.push_back(text(host, "allow_host's entry").value);
    return all;
}

}  // namespace

ServeConfig readServeSection(const toml::table& serve, const std::filesystem::path& folder)
{
    refuseUnknownKeys(serve,
                      {"bits", "speed", "listen", "token_file", "allow_host", "mqtt", "mqtt_ca",
                       "mqtt_password_file", "node", "restore", "verbose"},
                      "[serve]");
    ServeConfig s;
    const auto at = [&](const char* key) { return serve.get(key); };
    // Changes to the register are held in 64-bit masks, so a wider one could not be expressed.
    if (const toml::node* n = at("bits"))
        s.bits = Sourced<int>{static_cast<int>(integerAt(*n, "bits", 1, 64)), placeOf(n->source())};
    // The range only keeps the cast to unsigned exact; whether the port supports the speed is
    // decided later.
    if (const toml::node* n = at("speed"))
        s.speed = Sourced<unsigned>{static_cast<unsigned>(integerAt(*n, "speed", 1, 100'000'000)),
                                    placeOf(n->source())};
    if (const toml::node* n = at("verbose"))
        s.verbose = Sourced<bool>{booleanAt(*n, "verbose"), placeOf(n->source())};
    if (const toml::node* n = at("listen"))
        s.listen = text(*n, "listen");
    // Only keys that name files are anchored to the folder; listen, mqtt and node are taken as
    // written.
    if (const toml::node* n = at("token_file"))
        s.tokenFile = path(*n, "token_file", folder);
    if (const toml::node* n = at("allow_host"))
        s.allowHost = hosts(*n);
    if (const toml::node* n = at("mqtt"))
        s.mqtt = text(*n, "mqtt");
    if (const toml::node* n = at("mqtt_ca"))
        s.mqttCa = path(*n, "mqtt_ca", folder);
    if (const toml::node* n = at("mqtt_password_file"))
        s.mqttPasswordFile = path(*n, "mqtt_password_file", folder);
    if (const toml::node* n = at("node"))
        s.node = text(*n, "node");
    if (const toml::node* n = at("restore"))
        s.restore = Sourced<bool>{booleanAt(*n, "restore"), placeOf(n->source())};
    return s;
}
