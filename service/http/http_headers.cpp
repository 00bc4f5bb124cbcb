#include "service/http/http_headers.h"

#include "service/json_text.h"

#include <microhttpd.h>

namespace HttpHeaders {

void addSafety(MHD_Response* response, Kind kind)
{
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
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

}  // namespace HttpHeaders
