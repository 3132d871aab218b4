/*
 * Reads one JSON-RPC request line, dispatches it to one of five methods and writes the answer as
 * one compact JSON line. The object and array forms of a request both go through store_field. The
 * id goes through read_id_value, so a numeric id keeps its source text in id_text;
 * dispatch_request copies that text into the response, and write_json_rpc_response prints it in
 * place of the parsed value. answer_request_line chains reading, dispatch and writing, and turns
 * any exception into an internal-error answer. Requests without an id are still dispatched, but
 * their responses are dropped.
 */
#include "server/json_rpc.h"

#include <array>
#include <exception>
#include <new>

#include "server/tool_catalogue.h"

namespace velmor::server {
namespace {

// The index into this array is the field number used everywhere: 0 jsonrpc, 1 id, 2 method, 3
// params. The array form relies on this order matching element positions. An index equal to the
// size (4) marks an unknown key.
constexpr std::array<const char*, 4> kFieldNames = {"jsonrpc", "id", "method", "params"};
// These two texts name the expected shape in faults, e.g. "invalid length 3, expected struct
// JsonRpcRequest with 4 elements".
constexpr const char* kExpectedStruct = "struct JsonRpcRequest";
constexpr const char* kExpectedTuple = "struct JsonRpcRequest with 4 elements";

// Stores member `field` (0..3) of the request; false with the fault recorded.
bool store_field(JsonReader& r, JsonRpcRequest& req, size_t field, Json value) {
    // fail_after places the fault just after the value already read: in `{"jsonrpc":2,...` it
    // lands at column 12, right after the 2.
    switch (field) {
        case 0:
        case 2:
            if (!value.is_string())
                return r.fail_after("invalid type: " + describe_json_kind(value) + ", expected a string");
            (field == 0 ? req.jsonrpc : req.method) = value.get<std::string>();
            return true;
        case 1:
            // A null id leaves req.id empty, so `"id":null` and a missing id both make the request
            // one that gets no answer.
            if (!value.is_null()) req.id = std::move(value);
            return true;
        default:
            if (!value.is_null()) req.params = std::move(value);
            return true;
    }
}

// The value of member `field`; the id keeps a number's source text, since
// a client matches replies by the id it wrote (20 digits or 1e400 included).
bool read_member_value(JsonReader& r, JsonRpcRequest& req, size_t field, Json& value) {
    // Depth 1 because the request's own object or array is already open. An id of 127 nested
    // arrays therefore reaches depth 128 and passes, while 128 nested arrays are refused.
    if (field != 1) return r.read_value(value, 1);
    return r.read_id_value(value, req.id_text, 1);
}

// Precondition: the current byte is '{'. `seen` records which of the four known fields have
// appeared, both for the duplicate check and for the required-field check after the closing brace.
bool read_object_form(JsonReader& r, JsonRpcRequest& req) {
    r.advance();  // '{'
    std::array<bool, 4> seen{};
    bool ok = r.read_members('}', [&] {
        std::string key;
        if (!r.read_key(key)) return false;
        // Stays 4 for any key outside the four, so unknown keys are never marked in `seen` and may
        // repeat (`"x":1,"x":2` is accepted).
        size_t field = kFieldNames.size();
        for (size_t k = 0; k < kFieldNames.size(); ++k)
            if (key == kFieldNames[k]) field = k;
        // Checked on the key itself: the value type would merge repeats.
        if (field < kFieldNames.size() && seen[field])
            return r.fail_after(std::string("duplicate field `") + kFieldNames[field] + "`");
        Json value;
        // The value is read even for an unknown key so the reader moves past it; unknown keys take
        // the read_value path.
        if (!read_member_value(r, req, field, value)) return false;
        if (field == kFieldNames.size()) return true;  // other members are skipped
        seen[field] = true;
        return store_field(r, req, field, std::move(value));
    });
    if (!ok) return false;
    // Checked only after the closing brace, so the fault lands after it: "{}" fails at column 2.
    // The id and params fields are optional.
    if (!seen[0]) return r.fail_after("missing field `jsonrpc`");
    if (!seen[2]) return r.fail_after("missing field `method`");
    return true;
}

// Precondition: the current byte is '['. Each element counts, including those beyond the fourth,
// which are read and discarded. A five-element array therefore reports "invalid length 5" after
// its closing bracket.
bool read_array_form(JsonReader& r, JsonRpcRequest& req) {
    r.advance();  // '['
    size_t count = 0;
    bool ok = r.read_members(']', [&] {
        Json value;
        const size_t field = count++;
        if (!read_member_value(r, req, field, value)) return false;
        return field >= kFieldNames.size() || store_field(r, req, field, std::move(value));
    });
    if (!ok) return false;
    if (count != kFieldNames.size())
        return r.fail_after("invalid length " + std::to_string(count) + ", expected " + kExpectedTuple);
    return true;
}

}  // namespace

// The first byte after white space picks the form.
Result<JsonRpcRequest> read_json_rpc_request(std::string_view line) {
    JsonReader r(line);
    JsonRpcRequest req;
    r.skip_ws();
    bool ok;
    if (r.peek() == '{') {
        ok = read_object_form(r, req);
    } else if (r.peek() == '[') {
        ok = read_array_form(r, req);
    } else {
        // Any other value is read whole and then refused. If read_value fails, its own fault
        // stands (e.g. "nope" gives "expected ident"); if it succeeds, fail_after returns false.
        // Either way ok ends false. Depth 0 because nothing is open yet.
        Json value;
        ok = r.read_value(value, 0) &&
             r.fail_after("invalid type: " + describe_json_kind(value) + ", expected " + kExpectedStruct);
    }
    // Only a successful read is checked for leftovers; trailing white space, including "\r\n", is
    // allowed.
    if (ok) {
        r.skip_ws();
        if (!r.at_end()) ok = r.fail("trailing characters");
    }
    // Turns the reader's fault text, which already carries line and column, into the failed
    // Result.
    if (!ok) return fail(r.error());
    return req;
}

JsonRpcResponse error_response(std::optional<Json> id, int32_t code, std::string message) {
    JsonRpcResponse resp;
    resp.id = std::move(id);
    resp.error = JsonRpcError{code, std::move(message)};
    return resp;
}

// The member order jsonrpc, id, result, error comes purely from the order of appends. The id is
// printed as null when absent; otherwise the saved source text is printed verbatim if non-empty,
// else the value is printed compactly.
std::string write_json_rpc_response(const JsonRpcResponse& response) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    out += !response.id ? "null" : !response.id_text.empty() ? response.id_text : dump_compact(*response.id);
    if (response.result) {
        out += ",\"result\":";
        out += dump_compact(*response.result);
    }
    if (response.error) {
        out += ",\"error\":{\"code\":";
        out += std::to_string(response.error->code);
        out += ",\"message\":";
        // The message goes through dump_compact so quotes and control bytes are escaped, and
        // invalid UTF-8 becomes U+FFFD.
        out += dump_compact(Json(response.error->message));
        out += '}';
    }
    out += '}';
    return out;
}

// Builds the same value for every request, whatever protocolVersion the client's params ask for.
Json initialize_result() {
    return Json{{"capabilities", {{"tools", Json::object()}}},
                {"protocolVersion", kProtocolVersion},
                {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

namespace {

// `name` stays empty when params is absent, is not an object, or has no string `name`. The tool
// caller then decides what happens; the server's caller answers "Unknown tool: ".
JsonRpcResponse call_tool_response(const JsonRpcRequest& request, const ToolCaller& call_tool) {
    std::string name;
    Json arguments;  // null unless params is an object holding `arguments`
    if (request.params && request.params->is_object()) {
        const Json& p = *request.params;
        if (auto it = p.find("name"); it != p.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = p.find("arguments"); it != p.end()) arguments = *it;
    }
    Result<Json> value = call_tool(name, arguments);
    if (!value) {
        const std::string& text = value.error();
        // The error code is chosen from the failure text alone: text beginning "Unknown tool"
        // gives kMethodNotFound, and any other failure gives kInvalidParams.
        int32_t code = text.starts_with("Unknown tool") ? kMethodNotFound : kInvalidParams;
        return error_response(request.id, code, text);
    }
    std::string printed;
    // Only library exceptions from printing are turned into an internal error here; anything else
    // propagates to answer_request_line.
    try {
        printed = dump_indented(*value);
    } catch (const Json::exception& e) {
        return error_response(request.id, kInternalError, std::string("Failed to serialize result: ") + e.what());
    }
    JsonRpcResponse resp;
    resp.id = request.id;
    // The tool's value reaches the client as one indented text item, not as structured JSON.
    resp.result = Json{{"content", Json::array({Json{{"text", std::move(printed)}, {"type", "text"}}})}};
    return resp;
}

}  // namespace

// The method runs before the id is looked at, so a tool call without an id still does its work.
std::optional<JsonRpcResponse> dispatch_request(const JsonRpcRequest& request, const ToolCaller& call_tool) {
    JsonRpcResponse resp;
    const std::string& m = request.method;
    if (m == "initialize") {
        resp.id = request.id;
        resp.result = initialize_result();
    } else if (m == "notifications/initialized") {
        return std::nullopt;
    } else if (m == "ping") {
        resp.id = request.id;
        resp.result = Json::object();
    } else if (m == "tools/list") {
        resp.id = request.id;
        resp.result = list_tools();
    } else if (m == "tools/call") {
        resp = call_tool_response(request, call_tool);
    } else {
        resp = error_response(request.id, kMethodNotFound, "Method not found: " + m);
    }
    // A missing id drops whatever response was built above.
    if (!request.id) return std::nullopt;
    // Copied so a numeric id is echoed in the digits the client sent, e.g. 1e400 or a 30-digit
    // integer.
    resp.id_text = request.id_text;
    return resp;
}

std::optional<std::string> answer_request_line(std::string_view line, const ToolCaller& call_tool) noexcept {
    bool id_known = false;
    std::optional<Json> id;
    std::string id_text;
    try {
        Result<JsonRpcRequest> request = read_json_rpc_request(line);
        // A parse failure is always answered with a null id, since nothing read from the line is
        // kept.
        if (!request) return write_json_rpc_response(error_response(std::nullopt, kParseError,
                                                                    "Parse error: " + request.error()));
        id = request->id;
        id_text = request->id_text;
        // Set only after a successful parse, so the catch below can tell "no id" from "id not yet
        // known".
        id_known = true;
        std::optional<JsonRpcResponse> resp = dispatch_request(*request, call_tool);
        if (!resp) return std::nullopt;
        return write_json_rpc_response(*resp);
    } catch (...) {
        const char* what = "unknown failure";
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            what = e.what();  // the exception lives until this handler ends
        } catch (...) {
        }
        // A request known to lack an id gets no answer even when its work threw.
        if (id_known && !id) return std::nullopt;
        // Building the answer can itself throw (e.g. on allocation); the outer catch keeps the
        // function noexcept by then sending nothing.
        try {
            JsonRpcResponse resp = error_response(id, kInternalError, std::string("Internal error: ") + what);
            resp.id_text = std::move(id_text);
            return write_json_rpc_response(resp);
        } catch (...) {
            return std::nullopt;  // nothing can be built: the client gets no answer
        }
    }
}

}  // namespace velmor::server
