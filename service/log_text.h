#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from outside (an MQTT topic or payload, an HTTP method or path, a name given on the
// command line) made fit for one line of the log: valid, printable UTF-8 stays as it is;
// control characters (C0, DEL, C1, line and paragraph separators, bidi overrides), bytes
// that are not UTF-8, '"' and '\' become \xHH, \" and \\, so a quoted field can neither
// end early nor forge a line of its own. At most limit bytes of the input are shown,
// cut between characters, then "...".
std::string escapeForLog(std::string_view text, std::size_t limit = 128);

// The same between double quotes, as log lines quote a payload.
std::string quotedForLog(std::string_view text, std::size_t limit = 128);
