/*
 * Turns the broker's URL into host, port, user and TLS flag, or into the reason it is refused. The
 * password check works on the raw text, before Qt's verdict on the URL counts; the scheme then
 * sets the default port, which an explicit one replaces.
 */
#include "service/mqtt/broker_address.h"

#include <QUrl>

Expected<BrokerAddress> parseBrokerUrl(const std::string& text)
{
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    const auto refuse = [](const std::string& reason) -> Expected<BrokerAddress> {
        return unexpected(reason);
    };
    const std::string expected = "not a broker's address (mqtt://[user@]host[:port] or mqtts://...)";
    // Checked before anything else, on the text as given (a URL wrong in some other way
    // may still carry a password), and the URL is never echoed: it holds a secret.
    const std::size_t from = text.find("//") == std::string::npos ? 0 : text.find("//") + 2;
    const std::string authority = text.substr(from, text.find_first_of("/?#", from) - from);
    // The last '@' ends the user part, so a colon before it means a password: "ann:pw@host" is
    // refused, while in "ann@host:1883" the colon comes later and belongs to the port.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.find(':') < at)
        return refuse("a password in the URL would show in ps and in the shell's history: give only the "
                      "user name there, and the password in --mqtt-password-file FILE or "
                      "TAVOLIN_MQTT_PASSWORD");
    if (!url.isValid())
        return refuse(expected);
    BrokerAddress address;
    if (url.scheme() == QLatin1String("mqtts")) {
        address.tls = true;
        address.port = 8883;
    } else if (url.scheme() != QLatin1String("mqtt")) {
        return refuse(expected);
    }
    if (url.host().isEmpty())
        return refuse(expected + ": no host");
    if (!(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        return refuse(expected + ": a path, query or fragment means nothing here");
    // A URL without a port yields -1 here, so this catches only a written ":0".
    if (url.port() == 0)
        return refuse(expected + ": port 0");
    address.host = url.host().toStdString();
    address.port = url.port(address.port);
    address.user = url.userName().toStdString();
    if (address.user.empty() && text.find('@') != std::string::npos)
        return refuse(expected + ": an empty user name");
    return address;
}
