#include "service/http/http_head.h"

#include "service/log_text.h"

#include <cstdint>
#include <microhttpd.h>
#include <strings.h>

namespace {

constexpr std::uintptr_t kLineLimit = 64 * 1024;  // beyond what a connection may hold

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return std::string_view(value);
    return std::nullopt;
}

std::size_t HttpHead::count(std::string_view name) const
{
    std::size_t n = 0;
    for (const auto& header : headers)
        n += header.first.size() == name.size() &&
             strncasecmp(header.first.data(), name.data(), name.size()) == 0;
    return n;
}

HttpHead HttpHead::read(MHD_Connection* connection, const char* method, const char* url, const char* version,
                        std::string target)
{
    HttpHead head{method, url, std::move(target), false, {}};
    // The library hands on the target as a C string, so a NUL in it is seen by length
    // only: in the request line it keeps, the version follows the target and one space.
    const auto from = reinterpret_cast<std::uintptr_t>(url), to = reinterpret_cast<std::uintptr_t>(version);
    if (!head.target.empty() && to > from && to - from <= kLineLimit)
        head.nulInTarget = to - from - 1 > head.target.size();
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            static_cast<HttpHead*>(cls)->headers.emplace_back(key, value ? value : "");
            return MHD_YES;
        },
        &head);
    return head;
}

std::string printable(std::string_view text)
{
    return escapeForLog(text, 120);
}
