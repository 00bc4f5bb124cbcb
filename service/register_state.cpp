#include "service/register_state.h"

#include <QJsonDocument>
#include <QJsonObject>

QByteArray stateJson(const RegisterState& state)
{
    // A JSON number holds integers exactly only up to 2^53: a wider value is written as
    // its digits, never rounded through a double.
    QByteArray value = state.value ? QByteArray::number(static_cast<qulonglong>(*state.value)) : "null";
    QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("port"), QString::fromStdString(state.port)}})
                          .toJson(QJsonDocument::Compact);
    json.chop(1);  // the closing brace
    json += ",\"bits\":" + QByteArray::number(state.bits) + ",\"value\":" + value +
            ",\"online\":" + (state.online ? "true" : "false") +
            ",\"seq\":" + QByteArray::number(static_cast<qulonglong>(state.seq)) + "}";
    return json;
}
