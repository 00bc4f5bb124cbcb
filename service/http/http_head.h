#pragma once

#include "serial/expected.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MHD_Connection;

// What a request says before its body: its method, path and headers, read from the daemon
// once, so that the rules judging them can be read and tested without one.
struct HttpHead {
    std::string method, path;                                  // the path unescaped
    std::string target;                                        // as sent, up to a NUL
    bool nulInTarget = false;                                  // a raw NUL cut the target short
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    // No control byte the values do not show, else which: a NUL (which cut its value short,
    // as "Host: 127.0.0.1\0.evil"), a CR or LF alone, another C0 control or DEL, or a line
    // folded onto the next. Where a proxy in front could read such a head another way, it
    // is refused whole.
    Expected<void> controls;

    // The first header of the name (in any case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;

    // url and version as the daemon's answer callback has them, target as its request
    // line callback had it. Read once the headers are in, before their first answer.
    static HttpHead read(MHD_Connection* connection, const char* method, const char* url, const char* version,
                         std::string target);
};

// What a log line or an answer may show of a path or a method: escaped, and short.
std::string printable(std::string_view text);
