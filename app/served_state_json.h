#pragma once

#include "board/served_state.h"

#include <optional>
#include <string>

// The register's state as the service's API gives it, read into what a client needs: the
// value and whether it is online, and the board from "outputs" and "interlocks" (a service
// of an earlier version, without "active", has its outputs active high). None when the text
// is not a state.
std::optional<ServedState> readServedState(const std::string& json);
