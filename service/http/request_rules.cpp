/*
 * Decides from a request's header text whether the request may be taken, keeping no state between
 * calls. The yes-or-no checks leave the wording of a refusal to their caller, while checkFraming
 * returns a reason and checkLength a reason with its status. The checks of Host, Origin,
 * Content-Type and the token each see one value, which is unambiguous only because checkFraming
 * refuses those headers when repeated. Names are compared without regard to ASCII case throughout.
 */
#include "service/http/request_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <QCryptographicHash>
#include <QHostAddress>

namespace RequestRules {

namespace {

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one. The casts matter too: tolower is undefined for a negative char.
bool equalNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// An empty name is no token, and neither is "Host " with its trailing space, which is how
// whitespace before the colon is caught.
bool isToken(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

}  // namespace

// Splits the value into name and port, judges the name by its form, then the port. "[::1]:7595"
// gives the name "::1" and the port "7595"; brackets are accepted around an IPv6 address only.
bool hostAllowed(std::string_view host, std::uint16_t listeningPort, const std::string& machineName,
                 const std::vector<std::string>& allowedHosts)
{
    std::string_view name = host;
    std::optional<std::string_view> port;
    if (name.starts_with('[')) {
        const auto close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        if (close + 1 < name.size()) {
            if (name[close + 1] != ':')
                return false;
            // For "[::1]:" this is the empty view at the end, still a valid substr; the port then
            // counts as given but empty and is refused below.
            port = name.substr(close + 2);
        }
        name = name.substr(1, close - 1);
        const QHostAddress address(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // The first colon ends the name, so an IPv6 address without brackets does not pass: "::1"
        // leaves an empty name, and "fe80::1" leaves the port ":1", which is no number.
        if (const auto colon = name.find(':'); colon != std::string_view::npos) {
            port = name.substr(colon + 1);
            name = name.substr(0, colon);
        }
        if (name.empty())
            return false;
        const QHostAddress address(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
        // QHostAddress also reads "1" or "0x7f.1" as IPv4; only the dotted quad is a literal here.
        const bool dottedQuad =
            address.protocol() == QAbstractSocket::IPv4Protocol && address.toString().toStdString() == name;
        const bool named =
            equalNoCase(name, "localhost") || (!machineName.empty() && equalNoCase(name, machineName)) ||
            std::any_of(allowedHosts.begin(), allowedHosts.end(),
                        [&](const std::string& allowed) { return equalNoCase(name, allowed); });
        if (!dottedQuad && !named)
            return false;
    }
    // A Host without a port passes whatever port is listened on. A given one must be a number to
    // its last character, so "7595x" is refused. It is read as unsigned and not as 16 bits, so
    // that 73131 is out of range rather than wrapping round to 7595.
    if (port) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (port->empty() || error != std::errc() || end != port->data() + port->size() ||
            value != listeningPort)
            return false;
    }
    return true;
}

bool originAllowed(std::optional<std::string_view> origin, std::string_view host)
{
    if (!origin)
        return true;
    return origin->starts_with("http://") && equalNoCase(origin->substr(7), host);
}

bool isJson(std::optional<std::string_view> contentType)
{
    if (!contentType)
        return false;
    // Without a semicolon find gives npos and substr keeps the whole value. "Application/JSON ;
    // charset=utf-8" passes, since the space left before the semicolon is trimmed.
    return equalNoCase(trimmed(contentType->substr(0, contentType->find(';'))), "application/json");
}

bool tokenMatches(std::optional<std::string_view> authorization, const std::string& token)
{
    // The seven characters include the space after the scheme, so "Bearer" alone is refused.
    if (!authorization || authorization->size() < 7 || !equalNoCase(authorization->substr(0, 7), "Bearer "))
        return false;
    const std::string_view given = trimmed(authorization->substr(7));
    // Digests of equal length, compared without an early exit.
    const auto digest = [](std::string_view s) {
        return QCryptographicHash::hash(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())),
                                        QCryptographicHash::Sha256);
    };
    const QByteArray a = digest(given), b = digest(token);
    // Both digests are 32 bytes, so a's size bounds b as well. Differing bits are gathered with OR
    // and looked at only after the last byte.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

Expected<void> checkFraming(std::string_view target, bool nulInTarget,
                            const std::vector<std::pair<std::string, std::string>>& headers)
{
    // Only the path is searched for the escaped form; a target without a query is kept whole, as
    // find then gives npos.
    const std::string_view path = target.substr(0, target.find('?'));
    if (nulInTarget || path.find("%00") != std::string_view::npos)
        return unexpected("the path holds a NUL");
    for (const auto& [name, value] : headers)
        if (!isToken(name))
            return unexpected(
                "a header name is not a token: nothing, not even a space, may come before its colon");
    for (const std::string_view single :
         {"Host", "Origin", "Authorization", "Content-Length", "Content-Type"}) {
        // "host" and "Host" count as the same header, and two with equal values are refused like
        // two that differ.
        const auto n = std::count_if(headers.begin(), headers.end(),
                                     [&](const auto& header) { return equalNoCase(header.first, single); });
        if (n > 1)
            return unexpected(std::string(single) + " is given more than once");
    }
    return {};
}

Expected<void, HttpFault> checkLength(std::string_view contentLength)
{
    // Checked before from_chars, which would stop at the comma of "12, 12" and report 12 without
    // an error.
    const bool digits = !contentLength.empty() && std::all_of(contentLength.begin(), contentLength.end(),
                                                              [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        return Unexpected<HttpFault>{
            {400, "Content-Length is not a length in bytes (one number, in digits)"}};
    std::uint64_t length = 0;
    const auto [end, error] =
        std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), length);
    // After the digit check, the one error left is a number beyond 64 bits, such as
    // 18446744073709551616. A length that fits passes here even when it is over 4 KiB, and its
    // value is not handed back.
    if (error != std::errc())
        return Unexpected<HttpFault>{{413, "the body is over 4 KiB"}};
    return {};
}

}  // namespace RequestRules
