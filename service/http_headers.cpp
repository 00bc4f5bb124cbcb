/*
 * Marks a response as not to be cached nor its type guessed, and has jsonError turn an error's
 * reason into a body.
 */
#include "service/http_headers.h"

#include "service/json_text.h"

#include <microhttpd.h>

namespace HttpHeaders {

void addSafety(MHD_Response* response, Kind kind)
{
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (kind != Kind::Page)
        return;
}

QByteArray errorJson(const std::string& why)
{
    return jsonError(why);
}

}  // namespace HttpHeaders
