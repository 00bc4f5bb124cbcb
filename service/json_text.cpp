/*
 * Both JSON types pass through one template, so the dump settings, no indent and a replacement for
 * malformed bytes, are chosen once for every overload.
 */
#include "service/json_text.h"

#include <nlohmann/json.hpp>

namespace {

template <class J> QByteArray written(const J& value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

QByteArray jsonText(const nlohmann::json& value)
{
    return written(value);
}

QByteArray jsonText(const nlohmann::ordered_json& value)
{
    return written(value);
}

QByteArray jsonError(const std::string& why)
{
    return jsonText(nlohmann::json{{"error", why}});
}
