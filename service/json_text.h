#pragma once

#include <nlohmann/json_fwd.hpp>
#include <QByteArray>
#include <string>

// JSON as the service writes it, every document alike: compact, UTF-8, integers exact to
// 64 bits. Text that is not UTF-8 (a device's name is any bytes) gets U+FFFD in place of
// what is not, rather than failing the whole answer.
QByteArray jsonText(const nlohmann::json& value);
QByteArray jsonText(const nlohmann::ordered_json& value);

// An error's body: {"error":"why"}.
QByteArray jsonError(const std::string& why);
