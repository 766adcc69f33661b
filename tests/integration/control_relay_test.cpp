#include "integration/support/shell_fixture.h"
#include "platform/ui/webview_window.h"
#include "support/http_probe.h"

#include <future>

namespace quorvane_desktop::testkit {
namespace {

using nlohmann::json;

// The suite's hub page of each test, its endpoint started through the page's own command.
class ControlRelay : public ShellFixture {
protected:
    json status;

    void start_hub(const std::string& script)
    {
        write("shell.json", R"({"suite": true})");
        write("app/index.html", "<!doctype html><title>hub</title><script>" + script + "</script>");
        ASSERT_TRUE(start());
        status = js("return await window.quorvaneDesktop.control.start();");
        ASSERT_EQ(status["running"], true) << status.dump();
    }

    // A POST to the endpoint, answered while the main loop keeps turning.
    ProbeReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {})
    {
        headers.push_back("Authorization: Bearer " + status["token"].get<std::string>());
        headers.push_back("Content-Type: application/json");
        auto reply = std::async(std::launch::async, [&] {
            return send_probe(Probe { .url = "http://127.0.0.1:" + std::to_string(int(status["port"])) + path,
                .headers = headers,
                .body = body });
        });
        EXPECT_TRUE(wait_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
        return reply.get();
    }
};

TEST_F(ControlRelay, APageWithoutAListenerAnswersMissingAndKeepsNoSession)
{
    start_hub("");
    auto reply = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(
        reply.body, R"({"error":{"code":-32603,"message":"Vantry's hub is not listening"},"id":null,"jsonrpc":"2.0"})");
    auto session = reply.header("Mcp-Session-Id").value_or("");
    EXPECT_EQ(post("/mcp", R"({"id":2,"method":"ping"})", { "Mcp-Session-Id: " + session }).status, 404);
}

TEST_F(ControlRelay, TheListenerHearsTheMessageAndItsSessionAndAnswersOnce)
{
    start_hub(R"(
window.quorvaneDesktop.control.onRequest((message, session, reply) => {
  if (message.method === 'throw') throw new Error('page failed');
  if (message.method === 'nothing') { reply(undefined); reply({ late: true }); return; }
  reply({ jsonrpc: '2.0', id: message.id, result: { session: session.id, params: message.params } });
  reply({ jsonrpc: '2.0', id: message.id, result: 'twice' });
});)");
    auto echoed = post("/control", R"({"id":1,"method":"x","params":{"b":1,"a":[2]}})", { "X-Quorvane-Session: t-1" });
    EXPECT_EQ(echoed.body, R"({"id":1,"jsonrpc":"2.0","result":{"params":{"a":[2],"b":1},"session":"control:t-1"}})");
    EXPECT_EQ(post("/control", R"({"id":"t","method":"throw"})").body,
        R"({"error":{"code":-32603,"message":"Internal error"},"id":"t","jsonrpc":"2.0"})");
    EXPECT_EQ(post("/control", R"({"id":3,"method":"nothing"})").body,
        R"({"error":{"code":-32603,"message":"No answer"},"id":3,"jsonrpc":"2.0"})");
}

// The page echoes what it got as JSON text, with its own member names and whether its prototype is the usual one.
TEST_F(ControlRelay, ThePageGetsTheMessageExactlyAsJsonParseWouldBuildIt)
{
    start_hub(R"(
window.quorvaneDesktop.control.onRequest((message, session, reply) => {
  reply({ jsonrpc: '2.0', id: message.id, result: {
    echo: JSON.stringify(message.params),
    names: Object.keys(message.params),
    plain: Object.getPrototypeOf(message.params) === Object.prototype } });
});)");
    struct Case {
        const char* name;
        std::string params;
    } cases[] = {
        { "a member named __proto__", R"({"__proto__":{"polluted":true},"a":1})" },
        { "a nested __proto__", R"({"inner":{"__proto__":[1,2]}})" },
        { "a member named constructor", R"({"constructor":{"prototype":{"x":1}}})" },
        { "line and paragraph separators",
            "{\"text\":\"a\xe2\x80\xa8"
            "b\xe2\x80\xa9"
            "c\"}" },
        { "a script's end and quotes", R"({"text":"</script>'\"\\\n"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json params = json::parse(c.params);
        auto reply = post("/control", R"({"id":1,"method":"echo","params":)" + c.params + "}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json result = json::parse(reply.body)["result"];
        EXPECT_EQ(json::parse(result["echo"].get<std::string>()), params);
        json names = json::array();
        for (const auto& [name, value] : params.items())
            names.push_back(name);
        EXPECT_EQ(result["names"], names);
        EXPECT_EQ(result["plain"], true);
    }
}

// A hub page whose JSON.parse throws cannot take a relayed message, which is parsed with the page's own JSON.parse: the
// call fails, and so does the relay, at once rather than at the two minutes' limit.
TEST_F(ControlRelay, ARelayScriptThePageCannotRunFailsAtOnce)
{
    start_hub(R"(
window.quorvaneDesktop.control.onRequest((message, session, reply) => reply({ jsonrpc: '2.0', id: message.id, result: 1 }));
window.breakParsing = () => { JSON.parse = () => { throw new Error('no parsing here'); }; };)");
    ASSERT_EQ(post("/control", R"({"id":1,"method":"x"})").body, R"({"id":1,"jsonrpc":"2.0","result":1})");
    js("window.breakParsing(); return true;");
    // post waits a few seconds for the answer, far less than the limit.
    EXPECT_EQ(post("/control", R"({"id":2,"method":"x"})").body,
        R"({"error":{"code":-32603,"message":"Internal error"},"id":2,"jsonrpc":"2.0"})");
}

TEST_F(ControlRelay, WithoutAHubWindowEveryRequestFailsAtOnce)
{
    start_hub("window.quorvaneDesktop.control.onRequest(() => {});");
    auto hub = app->window("main");
    hub->close();
    ASSERT_TRUE(wait_until([&] { return hub->is_closed(); }));
    // The answer comes within the few seconds post waits, long before the two minutes of the relay limit.
    EXPECT_EQ(post("/control", R"({"id":1,"method":"x"})").body,
        R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})");
}

} // namespace
} // namespace quorvane_desktop::testkit
