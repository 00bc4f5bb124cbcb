#include "service/http/http_head.h"

#include "service/log_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <microhttpd.h>
#include <strings.h>

namespace {

constexpr std::uintptr_t kLineLimit = 64 * 1024;  // beyond what a connection may hold

const std::string kControl =
    "the request's head holds a control character where none may be (a NUL, a CR or LF alone, or another C0 "
    "control)";

// A header as the library keeps it: its name and value where they stand in the head it read.
struct HeaderAt {
    const char* key;
    std::size_t keySize;
    const char* value;
    std::size_t valueSize;
};

// HT is the one control a value may hold.
bool isControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The library reads the head in place: it turns the colon after a name and the CR LF ending
// each line into NULs, and hands on each name and value as a C string. So a value cut short
// by a NUL, or a line that ended in LF alone, shows only here, as bytes between one value's
// end and the next name that are not exactly the NULs of a CR LF. A folded line is kept
// elsewhere, outside the head.
Expected<void> checkRaw(std::string_view head, const char* lineEnd, const std::vector<HeaderAt>& headers)
{
    const char* begin = head.data();
    const char* end = begin + head.size();
    // By address alone: a folded header's name or value may lie anywhere.
    const auto inside = [&](const char* p, std::size_t n) {
        const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(begin),
                   to = reinterpret_cast<std::uintptr_t>(end);
        return at >= from && at <= to && n <= to - at;
    };
    // What lies from here to the next line's start must be one CR LF (two for the last).
    const auto lineEndsAt = [&](const char* from, const char* next, std::size_t crlfs) {
        return next - from == static_cast<std::ptrdiff_t>(2 * crlfs) &&
               std::all_of(from, next, [](char c) { return c == '\0'; });
    };
    const char* at = lineEnd;
    for (const HeaderAt& h : headers) {
        if (!inside(h.key, h.keySize + 1) || !inside(h.value, h.valueSize) ||
            reinterpret_cast<std::uintptr_t>(h.value) <
                reinterpret_cast<std::uintptr_t>(h.key + h.keySize + 1))
            return unexpected("a header is folded onto a second line");
        if (!lineEndsAt(at, h.key, 1) || h.key[h.keySize] != '\0' ||
            !std::all_of(h.key + h.keySize + 1, h.value, [](char c) { return c == ' ' || c == '\t'; }) ||
            std::any_of(h.value, h.value + h.valueSize,
                        [](char c) { return isControl(static_cast<unsigned char>(c)); }))
            return unexpected(kControl);
        at = h.value + h.valueSize;
    }
    if (!lineEndsAt(at, end, 2))
        return unexpected(kControl);
    return {};
}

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
    HttpHead head{method, url, std::move(target), false, {}, {}};
    // The library hands on the target as a C string, so a NUL in it is seen by length
    // only: in the request line it keeps, the version follows the target and one space.
    const auto from = reinterpret_cast<std::uintptr_t>(url), to = reinterpret_cast<std::uintptr_t>(version);
    if (!head.target.empty() && to > from && to - from <= kLineLimit)
        head.nulInTarget = to - from - 1 > head.target.size();
    std::vector<HeaderAt> spans;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, std::size_t keySize, const char* value,
           std::size_t valueSize) {
            static_cast<std::vector<HeaderAt>*>(cls)->push_back(
                {key, keySize, value ? value : "", valueSize});
            return MHD_YES;
        },
        &spans);
    for (const HeaderAt& h : spans)
        head.headers.emplace_back(std::string(h.key, h.keySize), std::string(h.value, h.valueSize));
    // The head as it was read: from the method, which starts it, for the size the library
    // counted. Where the request line is not found in it, its values alone are judged.
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    const std::string_view raw(method, size ? size->header_size : 0);
    const char* lineEnd = version + std::strlen(version);
    if (size && version >= raw.data() && lineEnd <= raw.data() + raw.size())
        head.controls = checkRaw(raw, lineEnd, spans);
    else if (std::any_of(head.headers.begin(), head.headers.end(), [](const auto& h) {
                 return std::any_of(h.second.begin(), h.second.end(),
                                    [](char c) { return isControl(static_cast<unsigned char>(c)); });
             }))
        head.controls = unexpected(kControl);
    return head;
}

std::string printable(std::string_view text)
{
    return escapeForLog(text, 120);
}
