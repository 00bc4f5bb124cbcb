/*
 * Turns a request's head into one Route value, which the caller carries out. route makes its
 * checks in a fixed order and the first that fails sets the status: Host, then path, method and
 * token, and for a change also Origin, type and length. The page's files branch off before the
 * token check, so the page loads without one. A TakeChange vouches for the head only; the body is
 * still to be read and parsed.
 */
#include "service/http/http_routes.h"

#include "service/http/request_rules.h"

#include <charconv>
#include <microhttpd.h>

namespace HttpRoutes {

namespace {

Route page(const HttpHead& head, bool reading)
{
    // The page's files hold no state and need no token.
    std::optional<HttpPage::File> file = HttpPage::find(head.path);
    if (!file)
        return Refuse{MHD_HTTP_NOT_FOUND, "no such page: " + printable(head.path)};
    if (!reading)
        return Refuse{MHD_HTTP_METHOD_NOT_ALLOWED, "the page is only read (GET)"};
    return std::move(*file);
}

// A change's body: JSON, of a length given once and within bounds.
Route change(const HttpHead& head, std::string_view host, bool local)
{
    if (!local && !RequestRules::originAllowed(head.header(MHD_HTTP_HEADER_ORIGIN), host))
        return Refuse{MHD_HTTP_FORBIDDEN, "a change is taken only from this service's own page"};
    if (!RequestRules::isJson(head.header(MHD_HTTP_HEADER_CONTENT_TYPE)))
        return Refuse{MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "a change must be sent as application/json"};
    const std::optional<std::string_view> length = head.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Transfer-Encoding is refused even beside a Content-Length, so the size is known before the
    // body is read.
    if (!length || head.header(MHD_HTTP_HEADER_TRANSFER_ENCODING))
        return Refuse{MHD_HTTP_LENGTH_REQUIRED, "a change needs a Content-Length"};
    // Two lengths leave where the body ends to whoever reads it: a proxy in front may
    // read another request than this one.
    if (head.count(MHD_HTTP_HEADER_CONTENT_LENGTH) > 1)
        return Refuse{MHD_HTTP_BAD_REQUEST, "Content-Length is given more than once"};
    std::size_t size = 0;
    // The whole value must be digits: "12a" stops at the a, short of the end, and "-1" or an empty
    // value fails at once. A number too large for size_t sets error too, and gets the same 400.
    // Then 4096 passes and 4097 is too large.
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (error != std::errc() || end != length->data() + length->size())
        return Refuse{MHD_HTTP_BAD_REQUEST, "Content-Length is not a number"};
    if (size > kMaxBody)
        return Refuse{MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB"};
    // route lets only PUT and PATCH through to here, so whatever is not PUT is PATCH.
    return TakeChange{head.method == MHD_HTTP_METHOD_PUT ? ChangeKind::Put : ChangeKind::Patch};
}

}  // namespace

Route route(const HttpHead& head, const Site& site)
{
    const std::optional<std::string_view> host = head.header(MHD_HTTP_HEADER_HOST);
    if (!site.local &&
        (!host || !RequestRules::hostAllowed(*host, site.port, site.machineName, site.allowedHosts)))
        return Refuse{MHD_HTTP_MISDIRECTED_REQUEST,
                      "the Host header must name this machine: an IP address, localhost, its host name or "
                      "one given with --allow-host, and the port listened on"};
    const bool reading = head.method == MHD_HTTP_METHOD_GET || head.method == MHD_HTTP_METHOD_HEAD;
    const bool isRegister = head.path == kRegisterPath;
    const bool isEvents = head.path == kEventsPath;
    // With metrics off, /metrics is looked up like a page file. ReadMetrics is thus returned only
    // where site.metrics is set.
    const bool isMetrics = site.metrics && head.path == kMetricsPath;
    if (!isRegister && !isEvents && !isMetrics)
        return page(head, reading);
    const bool changing = isRegister && (head.method == MHD_HTTP_METHOD_PUT || head.method == "PATCH");
    if (!reading && !changing)
        return Refuse{MHD_HTTP_METHOD_NOT_ALLOWED, isRegister ? "the register takes GET, PUT and PATCH"
                                                   : isEvents ? "the events are only read (GET)"
                                                              : "the metrics are only read (GET)"};
    if (!site.local && !site.token.empty() &&
        !RequestRules::tokenMatches(head.header(MHD_HTTP_HEADER_AUTHORIZATION), site.token))
        return Refuse{MHD_HTTP_UNAUTHORIZED, "this API needs \"Authorization: Bearer TOKEN\""};
    if (reading)
        return isEvents ? Route(OpenEvents{}) : isMetrics ? Route(ReadMetrics{}) : Route(ReadState{});
    // Only a local request can come this far without a Host, and change skips the Origin check for
    // it.
    return change(head, host.value_or(""), site.local);
}

const char* allowedMethods(std::string_view path)
{
    return path == kRegisterPath ? "GET, HEAD, PUT, PATCH" : "GET, HEAD";
}

}  // namespace HttpRoutes
