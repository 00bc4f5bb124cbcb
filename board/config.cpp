/*
 * Gives the config's enums the words that the section readers match values against, and builds the
 * text of errors that carry a place in the file.
 */
#include "board/config.h"

std::string_view kindName(OutputKind kind)
{
    switch (kind) {
    case OutputKind::Switch: return "switch";
    case OutputKind::Outlet: return "outlet";
    case OutputKind::Light: return "light";
    case OutputKind::Fan: return "fan";
    case OutputKind::Valve: return "valve";
    case OutputKind::Button: return "button";
    }
    // Reached only by a value outside the enumerators; it falls back to the kind an output has by
    // default.
    return "switch";
}

std::string_view activeName(ActiveLevel level)
{
    return level == ActiveLevel::Low ? "low" : "high";
}

std::string_view powerOnName(PowerOn powerOn)
{
    switch (powerOn) {
    case PowerOn::Restore: return "restore";
    case PowerOn::Off: return "off";
    case PowerOn::On: return "on";
    }
    return "restore";
}

std::string BoardConfig::errorAt(ConfigPlace place, std::string_view what) const
{
    return file + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": " +
           std::string(what);
}
