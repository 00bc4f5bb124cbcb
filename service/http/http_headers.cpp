#include "service/http/http_headers.h"

#include "service/json_text.h"

#include <ctime>
#include <microhttpd.h>

namespace HttpHeaders {

namespace {

// Every answer's, the page's and the API's.
constexpr std::pair<const char*, const char*> kApiSafety[] = {
    {MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"},
    {"X-Content-Type-Options", "nosniff"},
};

}  // namespace

void addSafety(MHD_Response* response, Kind kind)
{
    for (const auto& [name, value] : kApiSafety)
        MHD_add_response_header(response, name, value);
    if (kind != Kind::Page)
        return;
    // Another site may not frame the page to steer clicks onto its toggles, and nothing the
    // page runs or loads comes from anywhere but this service.
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; frame-ancestors 'none'");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

QByteArray errorJson(const std::string& why)
{
    return jsonError(why);
}

std::string wholeAnswer(unsigned status, const QByteArray& json)
{
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    const char* reason = MHD_get_reason_phrase_for(status);
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "") + "\r\n";
    answer += std::string("Date: ") + date + "\r\n";
    answer += std::string(MHD_HTTP_HEADER_CONTENT_TYPE) + ": " + kJson + "\r\n";
    for (const auto& [name, value] : kApiSafety)
        answer += std::string(name) + ": " + value + "\r\n";
    answer += "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n";
    return answer + json.toStdString();
}

}  // namespace HttpHeaders
