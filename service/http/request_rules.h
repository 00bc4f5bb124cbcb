#pragma once

#include "serial/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The checks every request passes before it reaches the register, each a pure function of
// what the request says, so that they can be read and tested apart from the server.
namespace RequestRules {

// Host must name this machine in a way a rebound DNS name cannot: an IP literal,
// localhost, the machine's host name or one allowed by the user; and its port, when given,
// the one listened on.
bool hostAllowed(std::string_view host, std::uint16_t listeningPort, const std::string& machineName,
                 const std::vector<std::string>& allowedHosts);

// A change from a page is only taken from the service's own page: an Origin, when sent,
// must be http:// and the request's own Host.
bool originAllowed(std::optional<std::string_view> origin, std::string_view host);

// Content-Type is application/json, parameters (a charset) aside.
bool isJson(std::optional<std::string_view> contentType);

// "Bearer TOKEN" with the expected token, compared in time that does not depend on where
// the two differ, or on the given token's length.
bool tokenMatches(std::optional<std::string_view> authorization, const std::string& token);

// Whether the request's framing is sound, else why not: where a server and a proxy in front
// of it could read it two ways, it is refused rather than guessed at. A header name must be
// a token (no whitespace before its colon); Host, Origin, Authorization, Content-Length and
// Content-Type come at most once; the target holds no NUL, raw (nulInTarget) or escaped.
Expected<void> checkFraming(std::string_view target, bool nulInTarget,
                            const std::vector<std::pair<std::string, std::string>>& headers);

// A request refused before its body is read: the status to answer it with, and why.
struct HttpFault {
    unsigned status = 0;
    std::string why;
};

// Whether a request's Content-Length can be taken, else why not with its status: one number
// of decimal digits, nothing else (not -1, +12, "12, 12" nor 1e20); one too large to count
// is a body over the limit.
Expected<void, HttpFault> checkLength(std::string_view contentLength);

}  // namespace RequestRules
