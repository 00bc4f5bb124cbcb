#pragma once

#include <QByteArray>
#include <string>

struct MHD_Response;

// The headers every answer carries, and those of the page's own files.
namespace HttpHeaders {

inline constexpr const char* kJson = "application/json; charset=utf-8";

enum class Kind {
    Api,   // JSON and the events: never sniffed as something else
    Page,  // the page and its files: also never framed by another site, nor named to one
};

void addSafety(MHD_Response* response, Kind kind);

// {"error": "why"}
QByteArray errorJson(const std::string& why);

// A whole answer as the bytes on the wire, for where the library cannot be asked to send
// one: the status, the API's headers, the JSON body, and the connection's end.
std::string wholeAnswer(unsigned status, const QByteArray& json);

}  // namespace HttpHeaders
