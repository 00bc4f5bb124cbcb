/*
 * Reads which modem input the register's output is wired back to, and at which level it is active;
 * the input is required, the level is high unless given.
 */
#include "board/config_sections.h"
#include "board/toml_fields.h"

ReadbackConfig readReadbackSection(const toml::table& readback)
{
    refuseUnknownKeys(readback, {"line", "active"}, "[readback]");
    const toml::node* line = readback.get("line");
    if (!line)
        fault(readback.source(), "[readback] needs line: the input QH' is wired to (cts, dsr, dcd or ri)");
    ReadbackConfig r;
    r.line = choiceAt(*line, "line", {ModemInput::Cts, ModemInput::Dsr, ModemInput::Dcd, ModemInput::Ri},
                      inputWord);
    // Kept so that a later rejection of this input can point at its place in the file.
    r.place = placeOf(line->source());
    if (const toml::node* active = readback.get("active"))
        r.active = choiceAt(*active, "active", {ActiveLevel::High, ActiveLevel::Low}, activeName);
    return r;
}
