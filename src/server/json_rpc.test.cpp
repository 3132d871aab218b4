/*
 * Checks answer_request_line end to end by comparing whole response lines, including exact fault
 * texts with line and column. It also checks that tools/list answers the same way every time, and
 * that written responses replace invalid UTF-8 with U+FFFD. test_tools adds three tools with fixed
 * outcomes and passes every other name to the server's call_tool. The helpers err and ok build
 * expected lines in the member order of write_json_rpc_response.
 */
#include "server/json_rpc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/tools.h"

namespace velmor::server {
namespace {

// Tools of the test: "echo" returns its arguments, "refuse" fails with a
// text, "throw" breaks; any other name goes to the server's dispatcher.
Result<Json> test_tools(const std::string& name, const Json& arguments) {
    if (name == "echo") return arguments;
    if (name == "refuse") return fail("refuse: missing check_to_qubits");
    if (name == "throw") throw std::runtime_error("tool broke");
    // Names outside the three reach the real caller, so "Unknown tool: ..." texts come from the
    // server itself.
    return call_tool(name, arguments);
}

// The message goes through dump_compact, as in the writer, so its escaping matches byte for byte.
std::string err(const char* id, int code, const std::string& message) {
    return std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":" + dump_compact(Json(message)) + "}}";
}
// `result` is inserted as given, so it must already be compact JSON with keys in sorted order.
std::string ok(const char* id, const char* result) {
    return std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id + ",\"result\":" + result + "}";
}
// nested(2) is "[[]]": `depth` nesting levels of empty arrays.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Keys are in sorted order, as the writer prints them. The version text must equal kVersion, since
// initialize_result reports kServerVersion.
constexpr const char* kInitialize =
    "{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-05\","
    "\"serverInfo\":{\"name\":\"velmor-decoder-v3\",\"version\":\"1.0.0\"}}";

struct Case {
    std::string line;
    // An empty value means no answer is sent, as for a request without an id.
    std::optional<std::string> response;  // none: nothing is sent
};

TEST(AnswerRequestLine, ExactResponses) {
    // Depth arithmetic behind the nesting cases: an id of nested(127) sits inside the request
    // object at depth 128 and passes. With nested(128), the 128th '[' opens level 129 at column 38
    // + 128 = 166, where `"id":` ends at column 38. A bare nested(128) is read as the array form:
    // its first element, nested(127), is read whole and then refused as not a string at column 1 +
    // 127 + 127 = 255.
    const Case cases[] = {
        // Methods and the golden initialize answer (the client's version is ignored).
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
         ok("1", kInitialize)},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", ok("7", "{}")},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", ok("7", "{}")},
        {R"({"method":"ping","id":7,"jsonrpc":"2.0","extra":[1,{"a":2}]})", ok("7", "{}")},
        {"  {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n", ok("7", "{}")},
        {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":"a","method":"Ping"})", err("\"a\"", -32601, "Method not found: Ping")},
        {R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
        // Every id kind is echoed as given.
        {R"({"jsonrpc":"2.0","id":-12,"method":"ping"})", ok("-12", "{}")},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", ok("18446744073709551615", "{}")},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", ok("1.5", "{}")},
        {R"({"jsonrpc":"2.0","id":"s\u00e9\n","method":"ping"})", ok("\"s\xC3\xA9\\n\"", "{}")},
        {R"({"jsonrpc":"2.0","id":{"b":[1,2],"a":null},"method":"ping"})", ok("{\"a\":null,\"b\":[1,2]}", "{}")},
        // A numeric id comes back in the digits the client wrote, whatever its
        // size, in results and errors, in both request forms.
        {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
         ok("123456789012345678901234567890", "{}")},
        {R"({"jsonrpc":"2.0","id":-123456789012345678901234567890,"method":"ping"})",
         ok("-123456789012345678901234567890", "{}")},
        {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", ok("18446744073709551616", "{}")},
        {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})", ok("-9223372036854775809", "{}")},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", ok("1e400", "{}")},
        {R"({"jsonrpc":"2.0","id":-1E+400,"method":"ping"})", ok("-1E+400", "{}")},
        {R"({"jsonrpc":"2.0","id":1e-400,"method":"ping"})", ok("1e-400", "{}")},
        {R"({"jsonrpc":"2.0","id":0.10000000000000000001,"method":"ping"})", ok("0.10000000000000000001", "{}")},
        {R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", ok("1E2", "{}")},
        {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", ok("-0", "{}")},
        {R"({"jsonrpc":"2.0","id": 2.50 ,"method":"ping"})", ok("2.50", "{}")},
        {R"(["2.0",123456789012345678901234567890,"ping",null])", ok("123456789012345678901234567890", "{}")},
        {R"({"jsonrpc":"2.0","id":99999999999999999999,"method":"Ping"})",
         err("99999999999999999999", -32601, "Method not found: Ping")},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"tools/call","params":{"name":"throw"}})",
         err("1e400", -32603, "Internal error: tool broke")},
        {R"({"jsonrpc":"2.0","id":[true,false],"method":"ping"})", ok("[true,false]", "{}")},
        {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", ok("false", "{}")},
        // The array form: jsonrpc, id, method, params.
        {R"(["2.0",5,"ping",null])", ok("5", "{}")},
        {R"(["2.0",null,"ping",null])", std::nullopt},
        {R"(["2.0",5,"ping"])",
         err("null", -32700, "Parse error: invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 16")},
        {R"(["2.0",5,"ping",{},1])",
         err("null", -32700, "Parse error: invalid length 5, expected struct JsonRpcRequest with 4 elements at line 1 column 21")},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         err("null", -32700, "Parse error: invalid type: map, expected a string at line 1 column 41")},
        {"[]", err("null", -32700, "Parse error: invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2")},
        // Parse errors are answered with id null, whatever the line held.
        {"{}", err("null", -32700, "Parse error: missing field `jsonrpc` at line 1 column 2")},
        {R"({"jsonrpc":"2.0","id":4})", err("null", -32700, "Parse error: missing field `method` at line 1 column 24")},
        {"nope", err("null", -32700, "Parse error: expected ident at line 1 column 2")},
        {"stop", err("null", -32700, "Parse error: expected value at line 1 column 1")},
        {"5", err("null", -32700, "Parse error: invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1")},
        {"\"ping\"", err("null", -32700, "Parse error: invalid type: string, expected struct JsonRpcRequest at line 1 column 6")},
        {R"({"jsonrpc":2,"id":1,"method":"ping"})",
         err("null", -32700, "Parse error: invalid type: integer `2`, expected a string at line 1 column 12")},
        {R"({"jsonrpc":"2.0","id":1,"method":null})",
         err("null", -32700, "Parse error: invalid type: null, expected a string at line 1 column 37")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
         err("null", -32700, "Parse error: trailing characters at line 1 column 42")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")",
         err("null", -32700, "Parse error: EOF while parsing an object at line 1 column 39")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping",})",
         err("null", -32700, "Parse error: trailing comma at line 1 column 41")},
        {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
         err("null", -32700, "Parse error: lone leading surrogate in hex escape at line 1 column 29")},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"ping\"}",
         err("null", -32700, "Parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1e999]})",
         err("null", -32700, "Parse error: number out of range at line 1 column 55")},
        {"{\"jsonrpc\":\"2.0\",\n\"id\":01,\"method\":\"ping\"}",
         err("null", -32700, "Parse error: invalid number at line 2 column 7")},
        // A repeated member is refused for the four request fields only.
        {R"({"jsonrpc":"2.0","id":3,"id":4,"method":"ping"})",
         err("null", -32700, "Parse error: duplicate field `id` at line 1 column 29")},
        {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":3,"method":"ping"})",
         err("null", -32700, "Parse error: duplicate field `jsonrpc` at line 1 column 27")},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping","method":"ping"})",
         err("null", -32700, "Parse error: duplicate field `method` at line 1 column 49")},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":null,"params":{}})",
         err("null", -32700, "Parse error: duplicate field `params` at line 1 column 63")},
        {R"({"jsonrpc":"2.0","id":null,"id":4,"method":"ping"})",
         err("null", -32700, "Parse error: duplicate field `id` at line 1 column 32")},
        {R"({"jsonrpc":"2.0","x":1,"x":2,"id":3,"method":"ping"})", ok("3", "{}")},
        // Nesting: 128 levels pass, 129 are refused.
        {R"({"jsonrpc":"2.0","method":"ping","id":)" + nested(127) + "}", ok(nested(127).c_str(), "{}")},
        {R"({"jsonrpc":"2.0","method":"ping","id":)" + nested(128) + "}",
         err("null", -32700, "Parse error: recursion limit exceeded at line 1 column 166")},
        {nested(128), err("null", -32700, "Parse error: invalid type: sequence, expected a string at line 1 column 255")},
        {nested(129), err("null", -32700, "Parse error: recursion limit exceeded at line 1 column 129")},
        // tools/call: the name must be a string member of an object params.
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", err("1", -32601, "Unknown tool: ")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", err("1", -32601, "Unknown tool: ")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", err("1", -32601, "Unknown tool: ")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Decode_Syndrome"}})",
         err("1", -32601, "Unknown tool: Decode_Syndrome")},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nothing"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"refuse"}})",
         err("1", -32602, "refuse: missing check_to_qubits")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})",
         ok("1", R"({"content":[{"text":"null","type":"text"}]})")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":[1,{}],"a":[]}}})",
         ok("1", R"({"content":[{"text":"{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}","type":"text"}]})")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"throw"}})",
         err("1", -32603, "Internal error: tool broke")},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"throw"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Optional strings are compared, so an expected empty value checks that no answer was
        // sent.
        EXPECT_EQ(answer_request_line(c.line, test_tools), c.response);
    }
}

TEST(AnswerRequestLine, ToolsListIsTheCatalogueEveryTime) {
    auto a = answer_request_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", test_tools);
    // A second identical request must give byte-identical output.
    auto b = answer_request_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", test_tools);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    Json parsed = Json::parse(*a);
    // Ties this test to the catalogue holding 13 tools.
    EXPECT_EQ(parsed["result"]["tools"].size(), 13u);
}

TEST(WriteJsonRpcResponse, MembersInOrderAndTextNeverBreaksIt) {
    // A lone 0xFF id and a lone 0xC3 lead byte in the message are each written as U+FFFD (EF BF
    // BD).
    JsonRpcResponse r = error_response(Json("\xFF"), kInvalidParams, "bad \xC3 byte");
    EXPECT_EQ(write_json_rpc_response(r),
              "{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBF\xBD\",\"error\":{\"code\":-32602,\"message\":\"bad \xEF\xBF\xBD byte\"}}");
    JsonRpcResponse ok_resp;
    ok_resp.result = Json::array({Json("\x80")});
    // A default response has no id, so it prints null, and its invalid byte inside the result is
    // replaced too.
    EXPECT_EQ(write_json_rpc_response(ok_resp), "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":[\"\xEF\xBF\xBD\"]}");
    // A truncated three-byte sequence becomes a single U+FFFD in indented output as well.
    EXPECT_EQ(dump_indented(Json{{"k", "\xE2\x80"}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

}  // namespace
}  // namespace velmor::server
