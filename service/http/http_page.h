#pragma once

#include <optional>
#include <QByteArray>
#include <string_view>

// The page's files, compiled into the program: "/" is index.html, "/NAME" the file NAME,
// "/favicon.ico" the program's icon (favicon.png, made from its SVG at build time).
namespace HttpPage {

struct File {
    QByteArray body;
    const char* type;  // its Content-Type
};

// The file the path names, or none: nothing outside the page's own folder is ever named.
std::optional<File> find(std::string_view path);

}  // namespace HttpPage
