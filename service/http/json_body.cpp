#include "service/http/json_body.h"

#include <nlohmann/json.hpp>
#include <set>

namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events, and stops it at the first key given twice or
// the first level too deep, before the rest is read.
class TreeBuilder : public nlohmann::json_sax<Json> {
public:
    explicit TreeBuilder(int maxDepth) : maxDepth_(maxDepth) {}

    JsonNode root;
    std::string why;

    bool null() override { return literal("null"); }
    bool boolean(bool value) override { return literal(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override
    {
        // Only a number with a minus comes here; "-0" is one too.
        return put(leaf(JsonNode::Kind::Negative, 0, value == 0 ? "-0" : std::to_string(value)));
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        return put(leaf(JsonNode::Kind::Unsigned, value, std::to_string(value)));
    }
    bool number_float(number_float_t, const string_t& written) override
    {
        return put(leaf(JsonNode::Kind::Float, 0, written));
    }
    bool string(string_t& value) override { return put(leaf(JsonNode::Kind::String, 0, value)); }
    bool binary(binary_t&) override { return put(leaf(JsonNode::Kind::String)); }  // JSON text has none
    bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
    bool key(string_t& name) override
    {
        if (!keys_.back().insert(name).second)
            return refuse("the key \"" + name + "\" is given twice");
        key_ = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const Json::exception& error) override
    {
        // The library's text after its "[json.exception...] parse error at line L, column C: ",
        // without the "last read" bytes of the body it quotes.
        std::string what = error.what();
        what = what.substr(what.find(": ") == std::string::npos ? 0 : what.find(": ") + 2);
        what = what.substr(0, what.find("; last read"));
        // Its position counts the byte it stopped at; the reason gives that byte's offset.
        return refuse("the body is not JSON: " + what + " at byte " +
                      std::to_string(position > 0 ? position - 1 : 0));
    }

private:
    static JsonNode leaf(JsonNode::Kind kind, std::uint64_t number = 0, std::string text = {})
    {
        JsonNode node;
        node.kind = kind;
        node.number = number;
        node.text = std::move(text);
        return node;
    }
    bool literal(const char* text) { return put(leaf(JsonNode::Kind::Literal, 0, text)); }
    bool put(JsonNode node)
    {
        add(std::move(node));
        return true;
    }
    bool refuse(std::string reason)
    {
        why = std::move(reason);
        return false;
    }
    // Puts a value where the parser is: the root, an array's next item or the last key's value.
    JsonNode& add(JsonNode node)
    {
        if (open_.empty())
            return root = std::move(node);
        JsonNode& parent = *open_.back();
        if (parent.kind == JsonNode::Kind::Array)
            return parent.items.emplace_back(std::move(node));
        return parent.members.emplace_back(key_, std::move(node)).second;
    }
    bool open(JsonNode::Kind kind)
    {
        if (static_cast<int>(open_.size()) >= maxDepth_)
            return refuse("the body nests deeper than " + std::to_string(maxDepth_) + " levels");
        // A node's address holds while it is open: only the last item of each open
        // container grows, and none of them moves.
        open_.push_back(&add(leaf(kind)));
        keys_.emplace_back();
        return true;
    }
    bool close()
    {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }

    const int maxDepth_;
    std::vector<JsonNode*> open_;
    std::vector<std::set<std::string>> keys_;  // each open object's keys so far
    std::string key_;
};

}  // namespace

Expected<JsonNode> readJsonBody(std::string_view body, int maxDepth)
{
    // The library would skip a byte order mark; the body is refused with it, everywhere alike.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        return unexpected(std::string("the body is not JSON: it begins with a byte order mark"));
    // The library takes a NUL byte for the end of its input; JSON has no place for one raw.
    if (const auto nul = body.find('\0'); nul != std::string_view::npos)
        return unexpected("the body is not JSON: a NUL byte at byte " + std::to_string(nul));
    TreeBuilder builder(maxDepth);
    if (!Json::sax_parse(body.begin(), body.end(), &builder))
        return unexpected(builder.why);
    return std::move(builder.root);
}
