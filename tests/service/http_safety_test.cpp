// Who may reach the register: the Host a rebound DNS name cannot pass, the Origin of the
// service's own page only, a JSON type a cross-site form cannot send, the token; and the
// token never shown.
#include "tests/service/http_fixture.h"

#include <QHostInfo>

namespace {

constexpr const char* kToken = "Tok-3b9f-c2d1-SECRET";

struct Case {
    const char* name;
    std::string host;     // "$" stands for the listening port
    std::string headers;  // more headers, "$" as in host
    std::string method = "PUT";
    std::string path = "/api/v1/register";
    std::string type = "application/json";  // empty: none sent
    int status = 200;
};

std::string withPort(std::string text, std::uint16_t port)
{
    for (std::size_t at; (at = text.find('$')) != std::string::npos;)
        text.replace(at, 1, std::to_string(port));
    return text;
}

}  // namespace

TEST_F(HttpTest, OnlyThisMachinesNamesItsOwnPageAndTheTokenReachTheRegister)
{
    HttpServer::Options options;
    options.token = kToken;
    options.allowedHosts = {"relays.lan"};
    options.verbose = true;
    start(options);
    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const std::string machine = QHostInfo::localHostName().toStdString();
    ASSERT_FALSE(machine.empty());
    const std::vector<Case> cases = {
        {"an IP address and the port", "127.0.0.1:$", auth},
        {"an IP address alone", "127.0.0.1", auth},
        {"IPv6", "[::1]:$", auth},
        {"localhost", "LocalHost:$", auth},
        {"the machine's name", machine + ":$", auth},
        {"a name allowed by the user", "relays.lan:$", auth},
        {"another name", "evil.example:$", auth, "PUT", "/api/v1/register", "application/json", 421},
        {"a name ending like localhost", "evil-localhost:$", auth, "PUT", "/api/v1/register",
         "application/json", 421},
        {"a name that starts as an address", "127.0.0.1.nip.io:$", auth, "PUT", "/api/v1/register",
         "application/json", 421},
        {"an address not written as four numbers", "0x7f.1:$", auth, "PUT", "/api/v1/register",
         "application/json", 421},
        {"another port", "127.0.0.1:80", auth, "PUT", "/api/v1/register", "application/json", 421},
        {"an empty port", "127.0.0.1:", auth, "PUT", "/api/v1/register", "application/json", 421},
        {"a foreign Host for a read", "evil.example", auth, "GET", "/api/v1/register", "", 421},
        {"a foreign Host for the page", "evil.example", "", "GET", "/", "", 421},

        {"the page's own Origin", "127.0.0.1:$", auth + "Origin: http://127.0.0.1:$\r\n"},
        {"a foreign Origin", "127.0.0.1:$", auth + "Origin: http://evil.example\r\n", "PUT",
         "/api/v1/register", "application/json", 403},
        {"the Origin on another port", "127.0.0.1:$", auth + "Origin: http://127.0.0.1:1\r\n", "PUT",
         "/api/v1/register", "application/json", 403},
        {"https", "127.0.0.1:$", auth + "Origin: https://127.0.0.1:$\r\n", "PUT", "/api/v1/register",
         "application/json", 403},
        {"a sandboxed page's null", "127.0.0.1:$", auth + "Origin: null\r\n", "PATCH", "/api/v1/register",
         "application/json", 403},
        {"an Origin that only starts as the Host", "127.0.0.1:$",
         auth + "Origin: http://127.0.0.1:$.evil.example\r\n", "PUT", "/api/v1/register", "application/json",
         403},

        {"a type in capitals", "127.0.0.1:$", auth, "PUT", "/api/v1/register", "Application/JSON"},
        {"a form's type", "127.0.0.1:$", auth, "PUT", "/api/v1/register", "application/x-www-form-urlencoded",
         415},
        {"a multipart form", "127.0.0.1:$", auth, "PUT", "/api/v1/register",
         "multipart/form-data; boundary=x", 415},
        {"plain text", "127.0.0.1:$", auth, "PATCH", "/api/v1/register", "text/plain", 415},
        {"a type that starts as JSON", "127.0.0.1:$", auth, "PUT", "/api/v1/register", "application/jsonx",
         415},
        {"no type", "127.0.0.1:$", auth, "PUT", "/api/v1/register", "", 415},

        {"no token", "127.0.0.1:$", "", "PUT", "/api/v1/register", "application/json", 401},
        {"a wrong token", "127.0.0.1:$", "Authorization: Bearer wrong-token-guess\r\n", "PUT",
         "/api/v1/register", "application/json", 401},
        {"the token cut short", "127.0.0.1:$", std::string("Authorization: Bearer Tok-3b9f-c2d1-SECRE\r\n"),
         "PUT", "/api/v1/register", "application/json", 401},
        {"the token and more", "127.0.0.1:$", std::string("Authorization: Bearer ") + kToken + "X\r\n", "PUT",
         "/api/v1/register", "application/json", 401},
        {"the token without its scheme", "127.0.0.1:$", std::string("Authorization: ") + kToken + "\r\n",
         "PUT", "/api/v1/register", "application/json", 401},
        {"the token as a password", "127.0.0.1:$", "Authorization: Basic VG9rLTNiOWYtYzJkMS1TRUNSRVQ=\r\n",
         "PUT", "/api/v1/register", "application/json", 401},
        {"the scheme in lower case", "127.0.0.1:$", std::string("Authorization: bearer ") + kToken + "\r\n"},
        {"a read without the token", "127.0.0.1:$", "", "GET", "/api/v1/register", "", 401},
        {"the events without the token", "127.0.0.1:$", "", "GET", "/api/v1/events", "", 401},
        {"the page needs none", "127.0.0.1:$", "", "GET", "/", "", 200},
        // A page elsewhere asking leave to send JSON is never given it.
        {"a preflight", "127.0.0.1:$",
         "Origin: http://evil.example\r\nAccess-Control-Request-Method: PUT\r\n", "OPTIONS",
         "/api/v1/register", "", 405},
    };

    std::vector<std::string> answers;
    int value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool changing = c.method == "PUT" || c.method == "PATCH";
        const std::string body =
            c.method == "PATCH" ? R"({"set": [0]})" : R"({"value": )" + std::to_string(++value) + "}";
        std::string text = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + withPort(c.host, port) + "\r\n" +
                           withPort(c.headers, port);
        if (changing && !c.type.empty())
            text += "Content-Type: " + c.type + "\r\n";
        text += changing ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body : "\r\n";
        const std::size_t before = line->latches.size();
        const TestHttp::Reply r = call(text);
        QCoreApplication::processEvents();
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(line->latches.size(), before + (changing && c.status == 200 ? 1 : 0));
        if (changing && c.status == 200) {
            EXPECT_EQ(line->values().back(), value);
        }
        for (const auto& [name, text] : r.headers)
            EXPECT_FALSE(name.starts_with("access-control-")) << name << ": " << text;
        answers.push_back(r.body);
        for (const auto& [name, text] : r.headers)
            answers.push_back(name + ": " + text);
    }

    // Nothing shown anywhere holds the token, or the part of it a wrong guess shares.
    ASSERT_FALSE(logged.empty());
    for (const std::string& shown : logged)
        EXPECT_EQ(shown.find("3b9f"), std::string::npos) << shown;
    for (const std::string& shown : answers)
        EXPECT_EQ(shown.find("3b9f"), std::string::npos) << shown;
    // Nor a wrong guess, which is often the token mistyped.
    for (const std::string& shown : logged)
        EXPECT_EQ(shown.find("wrong-token-guess"), std::string::npos) << shown;
}

// Without a token, loopback is open to any local program but still not to a page from
// elsewhere, which reaches it through the browser.
TEST_F(HttpTest, WithoutATokenAForeignPageStillCannotChangeTheRegister)
{
    start();
    EXPECT_EQ(call("PUT", "/api/v1/register", R"({"value": 3})").status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/register", R"({"value": 4})", "Origin: http://evil.example\r\n").status,
              403);
    EXPECT_EQ(call("PUT", "/api/v1/register", R"({"value": 5})", "Content-Type: text/plain\r\n").status, 415);
    // A rebound name resolves to 127.0.0.1 but names another site.
    EXPECT_EQ(call("PUT /api/v1/register HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
                   "\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"value\": 6}")
                  .status,
              421);
    ASSERT_EQ(line->latches.size(), 1u);
    EXPECT_EQ(line->values()[0], 3);
}
