/*
 * Turns the JSON body of a PUT or PATCH into a RegisterChange, or into a text saying what is wrong
 * with it. The body is read twice: Qt's parser checks the syntax, then Scanner walks the same
 * bytes and builds a Node tree that keeps numbers as written. parseChange picks the known fields
 * from the root and hands them to integer or bitList. Those helpers return empty on failure and
 * leave the reason in the caller's why string, which becomes the result.
 */
#include "service/change_body.h"

#include <charconv>
#include <memory>
#include <optional>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <vector>

namespace {

// Bounds the recursion of Scanner::value. The root counts as depth 0, so 32 nested objects or
// arrays pass and a 33rd is refused.
constexpr int kMaxDepth = 32;

// A JSON value with its numbers kept as written, read from text that Qt's parser has
// already found valid: Qt reads every number as a double, which rounds integers beyond
// 2^53 and cannot tell 1 from 1.0, and keeps only the last of two equal keys.
struct Node {
    // A String node carries no text, since no field here accepts a string; the kind alone is
    // enough for the error message.
    enum Kind { Object, Array, String, Number, Literal } kind = Literal;
    std::string raw;                                                 // a number or literal as written
    std::vector<std::pair<QString, std::unique_ptr<Node>>> members;  // an object's, in order
    std::vector<std::unique_ptr<Node>> items;                        // an array's
};

// Recursive reader over text already known to be valid JSON. It relies on that: brackets, quotes
// and colons are stepped over without being checked, so it must not be given text that the parser
// has not accepted. It refers to the bytes without copying them, while the nodes it returns own
// their data.
class Scanner {
public:
    explicit Scanner(const QByteArray& text) : s_(text) {}

    // Empty with why set when the value nests too deep or repeats a key.
    std::unique_ptr<Node> value(int depth, std::string* why)
    {
        // On success i_ is left just past the value, which is how the caller's loop finds the
        // comma or closing bracket that follows.
        skipSpace();
        auto node = std::make_unique<Node>();
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) {
                *why = "the body nests deeper than " + std::to_string(kMaxDepth) + " levels";
                return nullptr;
            }
            const bool object = c == '{';
            node->kind = object ? Node::Object : Node::Array;
            ++i_;
            skipSpace();
            const char close = object ? '}' : ']';
            while (s_[i_] != close) {
                if (object) {
                    skipSpace();
                    // Keys are compared after decoding, so two spellings of one key, one with an
                    // escape and one without, still count as a repeat.
                    const QString key = decodeString(stringToken());
                    for (const auto& m : node->members)
                        if (m.first == key) {
                            *why = "the key \"" + key.toStdString() + "\" is given twice";
                            return nullptr;
                        }
                    skipSpace();
                    ++i_;  // ':'
                    auto member = value(depth + 1, why);
                    if (!member)
                        return nullptr;
                    node->members.emplace_back(key, std::move(member));
                } else {
                    auto item = value(depth + 1, why);
                    if (!item)
                        return nullptr;
                    node->items.push_back(std::move(item));
                }
                skipSpace();
                // The comma is optional here because the last element has none; the loop then ends
                // on the closing bracket.
                if (s_[i_] == ',')
                    ++i_;
                skipSpace();
            }
            ++i_;
            return node;
        }
        if (c == '"') {
            node->kind = Node::String;
            stringToken();
            return node;
        }
        // Numbers and true, false or null run up to the next delimiter. In {"value":1.0} this
        // keeps "1.0", which integer can then tell from "1".
        const qsizetype start = i_;
        while (i_ < s_.size() && !std::strchr(",]} \t\r\n", s_[i_]))
            ++i_;
        node->raw = s_.mid(start, i_ - start).toStdString();
        node->kind = (c == '-' || (c >= '0' && c <= '9')) ? Node::Number : Node::Literal;
        return node;
    }

private:
    void skipSpace()
    {
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]))
            ++i_;
    }
    QByteArray stringToken()
    {
        // Starts past the opening quote but remembers it: the token is returned with both quotes,
        // as decodeString needs it.
        const qsizetype start = i_++;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        while (s_[i_] != '"')
            i_ += s_[i_] == '\\' ? 2 : 1;
        ++i_;
        return s_.mid(start, i_ - start);
    }
    // Qt decodes the escapes, as in any other string of the body.
    static QString decodeString(const QByteArray& token)
    {
        // The token is wrapped in a one-item array so that it is parsed as a complete document.
        return QJsonDocument::fromJson("[" + token + "]").array().at(0).toString();
    }

    const QByteArray& s_;
    qsizetype i_ = 0;
};

// A number where an integer from 0 to max belongs.
std::optional<std::uint64_t> integer(const Node& node, std::uint64_t max, const std::string& what,
                                     std::string* why)
{
    if (node.kind != Node::Number) {
        *why = what + " must be a number, not " +
               (node.kind == Node::String   ? std::string("a string")
                : node.kind == Node::Object ? std::string("an object")
                : node.kind == Node::Array  ? std::string("a list")
                                            : node.raw);
        return std::nullopt;
    }
    // Decided on the spelling, not the value: 1.0 and 1e3 are refused although they are whole
    // numbers.
    if (node.raw.find_first_of(".eE") != std::string::npos) {
        *why = what + " must be an integer, not " + node.raw;
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = node.raw.data() + node.raw.size();
    const auto [ptr, error] = std::from_chars(node.raw.data(), end, value);
    // A number beyond 64 bits, such as 18446744073709551616, sets error and gets the same answer
    // as one above max. Minus is refused by sign, so -0 fails too. raw is not empty here, since a
    // Number node begins with a digit or a minus.
    if (node.raw[0] == '-' || error != std::errc() || ptr != end || value > max) {
        *why = what + " " + node.raw + " is out of range: 0 to " + std::to_string(max);
        return std::nullopt;
    }
    return value;
}

// A list of bit numbers as a mask.
std::optional<std::uint64_t> bitList(const Node& node, const std::string& name, int bits, std::string* why)
{
    if (node.kind != Node::Array) {
        *why = "\"" + name + "\" must be a list of bit numbers";
        return std::nullopt;
    }
    // [0, 3] gives 1 | 8 = 9. A bit listed twice changes nothing, and an empty list gives 0.
    std::uint64_t mask = 0;
    for (const auto& item : node.items) {
        // The limit of bits - 1 also keeps the shift below within the mask's 64 bits.
        const auto bit =
            integer(*item, static_cast<std::uint64_t>(bits - 1), "a bit in \"" + name + "\"", why);
        if (!bit)
            return std::nullopt;
        mask |= std::uint64_t{1} << *bit;
    }
    return mask;
}

}  // namespace

std::variant<RegisterChange, std::string> parseChange(ChangeKind kind, const QByteArray& body, int bits)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return "the body is not JSON: " + error.errorString().toStdString() + " at byte " +
               std::to_string(error.offset);
    if (!document.isObject())
        return std::string("the body must be a JSON object");
    std::string why;
    const std::unique_ptr<Node> root = Scanner(body).value(0, &why);
    if (!root)
        return why;

    // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own. 8 bits
    // give 255.
    const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    const Node* value = nullptr;
    const Node* set = nullptr;
    const Node* clear = nullptr;
    // Each key selects the pointer it fills, and a key with no slot for this kind of request is an
    // error. Scanner has refused repeated keys, so no slot is filled twice.
    for (const auto& [key, node] : root->members) {
        const Node** slot = kind == ChangeKind::Put       ? (key == QLatin1String("value") ? &value : nullptr)
                            : key == QLatin1String("set") ? &set
                            : key == QLatin1String("clear") ? &clear
                                                            : nullptr;
        if (!slot)
            return "unknown field \"" + key.toStdString() + "\": " +
                   (kind == ChangeKind::Put ? "PUT takes only \"value\""
                                            : "PATCH takes only \"set\" and \"clear\"");
        *slot = node.get();
    }
    if (kind == ChangeKind::Put) {
        if (!value)
            return std::string("the body must give \"value\"");
        const auto v = integer(*value, max, "\"value\"", &why);
        if (!v)
            return why;
        return RegisterChange::wholeValue(*v);
    }
    // Only presence counts: {"set":[]} passes and yields a change with empty masks.
    if (!set && !clear)
        return std::string("the body must give \"set\", \"clear\" or both");
    std::uint64_t setMask = 0, clearMask = 0;
    if (set) {
        const auto m = bitList(*set, "set", bits, &why);
        if (!m)
            return why;
        setMask = *m;
    }
    if (clear) {
        const auto m = bitList(*clear, "clear", bits, &why);
        if (!m)
            return why;
        clearMask = *m;
    }
    // set [1,3] and clear [3,4] give masks 10 and 24, which share 8, so bit 3 is reported. The
    // search ends because both is not zero, and it names the lowest shared bit.
    if (const std::uint64_t both = setMask & clearMask) {
        int bit = 0;
        while (!((both >> bit) & 1))
            ++bit;
        return "bit " + std::to_string(bit) + " is both set and cleared";
    }
    return RegisterChange::someBits(setMask, clearMask);
}
