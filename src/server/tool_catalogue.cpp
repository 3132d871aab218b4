#include "server/tool_catalogue.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace velmor::server {
namespace {

Json typed(const char* type) { return Json{{"type", type}}; }
Json described(const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
}
Json check_list_shape() { return Json{{"type", "array"}, {"items", {{"type", "array"}, {"items", typed("integer")}}}}; }
Json bit_list_shape() { return Json{{"type", "array"}, {"items", typed("integer")}}; }
Json integer_shape() { return typed("integer"); }

struct Property {
    const char* name;
    Json schema;
};

Json tool(const char* name, const char* description, std::initializer_list<Property> properties,
          std::initializer_list<const char*> required) {
    Json props = Json::object();
    for (const Property& p : properties) props[p.name] = p.schema;
    Json schema{{"type", "object"}, {"properties", std::move(props)}};
    if (required.size() > 0) {
        Json req = Json::array();
        for (const char* r : required) req.push_back(r);
        schema["required"] = std::move(req);
    }
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

Json list_tools() {
    Json tools = Json::array();
    tools.push_back(tool(
        "decode_syndrome",
        "Decode a quantum error correction syndrome with specified decoder family (Union-Find, Blossom, "
        "SparseBlossom, BP-OSD, Cascade, Hybrid, etc.). Returns correction and rich diagnostics.",
        {{"check_to_qubits", check_list_shape()},
         {"n_qubits", integer_shape()},
         {"syndrome", bit_list_shape()},
         {"decoder_type", described("string",
                                    "Decoder family: unionfind, fastunionfind, blossom, sparseblossom, bposd, "
                                    "cascade, hybrid, lookuptable, slidingwindow, streaming, auto")},
         {"osd_order", described("integer",
                                 "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 sweeps the max(2W,6) "
                                 "least-reliable columns). Default 2 for qLDPC/hyperedge codes, else 0.")},
         {"bp_method", described("string",
                                 "BP-OSD only: check-node update rule \xE2\x80\x94 'exact' (default, log-domain "
                                 "sum-product) or 'min_sum'.")}},
        {"check_to_qubits", "syndrome"}));
    tools.push_back(tool(
        "batch_decode", "Batch-decode multiple syndromes in parallel.",
        {{"check_to_qubits", check_list_shape()},
         {"n_qubits", integer_shape()},
         {"syndromes_flat", bit_list_shape()},
         {"batch_size", integer_shape()},
         {"decoder_type", typed("string")},
         {"osd_order", described("integer",
                                 "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 combination sweep). "
                                 "Default 2 for qLDPC/hyperedge codes, else 0.")},
         {"bp_method", described("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
        {"check_to_qubits", "syndromes_flat", "batch_size"}));
    tools.push_back(tool(
        "decode_hyperedge",
        "Decode hyperedge/qLDPC code syndrome (qubits participating in >2 checks). Bypasses graphlike "
        "Union-Find restrictions.",
        {{"check_to_qubits", check_list_shape()},
         {"n_qubits", integer_shape()},
         {"syndrome", bit_list_shape()},
         {"decoder_type", described("string", "bposd, blossom, beliefmatching")},
         {"osd_order", described("integer",
                                 "BP-OSD only: combination-sweep order W. Default 2 for hyperedge/qLDPC codes.")},
         {"bp_method", described("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
        {"check_to_qubits", "syndrome"}));
    tools.push_back(tool("decode_syndrome_blossom", "Decode a syndrome using the exact Blossom (MWPM) decoder.",
                         {{"check_to_qubits", check_list_shape()},
                          {"n_qubits", integer_shape()},
                          {"syndrome", bit_list_shape()}},
                         {"check_to_qubits", "syndrome"}));
    tools.push_back(tool("batch_decode_blossom",
                         "Batch-decode a list of syndromes with the Blossom decoder (thread-pool-parallel).",
                         {{"check_to_qubits", check_list_shape()},
                          {"n_qubits", integer_shape()},
                          {"syndromes_flat", bit_list_shape()},
                          {"batch_size", integer_shape()}},
                         {"check_to_qubits", "syndromes_flat", "batch_size"}));
    tools.push_back(tool("decode_syndrome_cascade",
                         "Decode a syndrome with the hybrid cascading decoder: fast Union-Find pre-filter that "
                         "escalates hard syndromes to Blossom.",
                         {{"check_to_qubits", check_list_shape()},
                          {"n_qubits", integer_shape()},
                          {"syndrome", bit_list_shape()},
                          {"max_accept_weight", integer_shape()}},
                         {"check_to_qubits", "syndrome"}));
    tools.push_back(tool("benchmark_decoder", "Run a performance benchmark for a specified decoder family.",
                         {{"check_to_qubits", check_list_shape()},
                          {"n_qubits", integer_shape()},
                          {"n_samples", integer_shape()},
                          {"seed", integer_shape()},
                          {"phys_error", typed("number")},
                          {"decoder_type", typed("string")}},
                         {"check_to_qubits"}));
    tools.push_back(tool("run_ler_benchmark",
                         "Run the LER (logical error rate) benchmark across multiple code distances.", {}, {}));
    tools.push_back(tool("get_decoder_info",
                         "Return decoder configuration, version info, and full decoder family listing.", {}, {}));
    tools.push_back(tool("get_backend_health", "Return 7-tier backend health status and latency estimates.", {}, {}));
    tools.push_back(
        tool("clear_decoder_cache", "Clear the decoder factory cache to eliminate stale state.", {}, {}));
    tools.push_back(tool("get_server_env", "Return effective VELMOR environment variables.", {}, {}));
    tools.push_back(tool("recommend_decoder",
                         "Recommend optimal decoder family based on code topology and target priority.",
                         {{"code_family", typed("string")}, {"distance", integer_shape()}, {"priority", typed("string")}},
                         {}));
    return Json{{"tools", std::move(tools)}};
}

}  // namespace velmor::server
