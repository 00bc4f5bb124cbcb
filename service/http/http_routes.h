#pragma once

#include "service/http/change_body.h"
#include "service/http/http_head.h"
#include "service/http/http_page.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// Where a request goes, judged from its head alone:
//   GET  /api/v1/register   the state
//   PUT  /api/v1/register   {"value": N}, answered after its latch
//   PATCH /api/v1/register  {"set": [..], "clear": [..]}, the same
//   GET  /api/v1/events     text/event-stream: the state at connect and after each change
//   GET  /metrics           Prometheus' text, under the API's token
//   GET  /, /NAME           the page's files
namespace HttpRoutes {

inline constexpr const char* kRegisterPath = "/api/v1/register";
inline constexpr const char* kEventsPath = "/api/v1/events";
inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr std::size_t kMaxBody = 4096;

// Who this service is, for the rules a request must pass.
struct Site {
    std::uint16_t port = 0;
    std::string machineName;
    std::vector<std::string> allowedHosts;
    std::string token;     // empty: none asked for
    bool local = false;    // the local socket: no browser reaches it, no token is asked
    bool metrics = false;  // /metrics is served
};

struct Refuse {
    unsigned status;
    std::string why;
};
struct ReadState {};
struct OpenEvents {};
struct ReadMetrics {};
struct TakeChange {  // its body comes next
    ChangeKind kind;
};
using Route = std::variant<Refuse, HttpPage::File, ReadState, OpenEvents, ReadMetrics, TakeChange>;

Route route(const HttpHead& head, const Site& site);

// The methods the path takes, for a 405's Allow.
const char* allowedMethods(std::string_view path);

}  // namespace HttpRoutes
