/*
 * Defines the fixed table of tools the server offers. Each row pairs a name, a description, a
 * function that builds the JSON Schema of its arguments, and the handler. list_tools turns the
 * rows into {"tools":[...]} with name, description and inputSchema, building each schema afresh on
 * every call. tool_rows exposes the same table for callers that need the handlers.
 */
#include "server/tool_catalogue.h"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

#include "server/decode_tools.h"
#include "server/diagnostic_tools.h"

namespace velmor::server {
namespace {

// Small builders for the schema fragments shared by the rows.
Json typed(const char* type) { return Json{{"type", type}}; }
Json described(const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
}
// A check list is an array of arrays of integers, the shape read_check_to_qubits_arg accepts; the
// schema puts no bound on values.
Json check_list_shape() { return Json{{"type", "array"}, {"items", {{"type", "array"}, {"items", typed("integer")}}}}; }
Json bit_list_shape() { return Json{{"type", "array"}, {"items", typed("integer")}}; }
Json integer_shape() { return typed("integer"); }

struct Property {
    const char* name;
    Json schema;
};

// An empty required list omits the "required" key entirely, e.g. no_arguments gives
// {"type":"object","properties":{}}. A repeated property name keeps the later schema, since
// assignment overwrites.
Json object_schema(std::initializer_list<Property> properties, std::initializer_list<const char*> required) {
    Json props = Json::object();
    for (const Property& p : properties) props[p.name] = p.schema;
    Json schema{{"type", "object"}, {"properties", std::move(props)}};
    if (required.size() > 0) {
        Json req = Json::array();
        for (const char* r : required) req.push_back(r);
        schema["required"] = std::move(req);
    }
    return schema;
}

// Serves as the schema builder for tools that take no input.
Json no_arguments() { return object_schema({}, {}); }

// The array can be constexpr because each schema builder is a function pointer, whether a
// captureless lambda or no_arguments. No Json is made until list_tools calls it.
constexpr std::array<ToolRow, 13> kTools = {{
    {"decode_syndrome",
     "Decode a quantum error correction syndrome with specified decoder family (Union-Find, Blossom, "
     "SparseBlossom, BP-OSD, Cascade, Hybrid, etc.). Returns correction and rich diagnostics.",
     [] {
         // Only check_to_qubits and syndrome are required; the other fields fall back to the
         // readers' defaults.
         return object_schema(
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
             {"check_to_qubits", "syndrome"});
     },
     decode_syndrome_tool},
    {"batch_decode", "Batch-decode multiple syndromes in parallel.",
     [] {
         // batch_size is listed as required, matching read_batch_size_arg, which refuses its
         // absence.
         return object_schema(
             {{"check_to_qubits", check_list_shape()},
              {"n_qubits", integer_shape()},
              {"syndromes_flat", bit_list_shape()},
              {"batch_size", integer_shape()},
              {"decoder_type", typed("string")},
              {"osd_order", described("integer",
                                      "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 combination sweep). "
                                      "Default 2 for qLDPC/hyperedge codes, else 0.")},
              {"bp_method", described("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
             {"check_to_qubits", "syndromes_flat", "batch_size"});
     },
     batch_decode_tool},
    {"decode_hyperedge",
     "Decode hyperedge/qLDPC code syndrome (qubits participating in >2 checks). Bypasses graphlike "
     "Union-Find restrictions.",
     [] {
         // Same fields as decode_syndrome, with a description that names the families suited to
         // hyperedge codes.
         return object_schema(
             {{"check_to_qubits", check_list_shape()},
              {"n_qubits", integer_shape()},
              {"syndrome", bit_list_shape()},
              {"decoder_type", described("string", "bposd, blossom, beliefmatching")},
              {"osd_order", described("integer",
                                      "BP-OSD only: combination-sweep order W. Default 2 for hyperedge/qLDPC codes.")},
              {"bp_method", described("string", "BP-OSD only: 'exact' (default) or 'min_sum'.")}},
             {"check_to_qubits", "syndrome"});
     },
     decode_hyperedge_tool},
    {"decode_syndrome_blossom", "Decode a syndrome using the exact Blossom (MWPM) decoder.",
     [] {
         // The blossom tools take no decoder_type or BP options.
         return object_schema(
             {{"check_to_qubits", check_list_shape()}, {"n_qubits", integer_shape()}, {"syndrome", bit_list_shape()}},
             {"check_to_qubits", "syndrome"});
     },
     decode_syndrome_blossom_tool},
    {"batch_decode_blossom", "Batch-decode a list of syndromes with the Blossom decoder (thread-pool-parallel).",
     [] {
         // The batch blossom tool takes the same batch fields as batch_decode, without decoder
         // choice.
         return object_schema({{"check_to_qubits", check_list_shape()},
                               {"n_qubits", integer_shape()},
                               {"syndromes_flat", bit_list_shape()},
                               {"batch_size", integer_shape()}},
                              {"check_to_qubits", "syndromes_flat", "batch_size"});
     },
     batch_decode_blossom_tool},
    {"decode_syndrome_cascade",
     "Decode a syndrome with the hybrid cascading decoder: fast Union-Find pre-filter that escalates hard "
     "syndromes to Blossom.",
     [] {
         // max_accept_weight appears only in this tool's schema.
         return object_schema({{"check_to_qubits", check_list_shape()},
                               {"n_qubits", integer_shape()},
                               {"syndrome", bit_list_shape()},
                               {"max_accept_weight", integer_shape()}},
                              {"check_to_qubits", "syndrome"});
     },
     decode_syndrome_cascade_tool},
    {"benchmark_decoder", "Run a performance benchmark for a specified decoder family.",
     [] {
         // Only check_to_qubits is required; phys_error is the only "number" field in the
         // catalogue.
         return object_schema({{"check_to_qubits", check_list_shape()},
                               {"n_qubits", integer_shape()},
                               {"n_samples", integer_shape()},
                               {"seed", integer_shape()},
                               {"phys_error", typed("number")},
                               {"decoder_type", typed("string")}},
                              {"check_to_qubits"});
     },
     benchmark_decoder_tool},
    {"run_ler_benchmark", "Run the LER (logical error rate) benchmark across multiple code distances.", no_arguments,
     run_ler_benchmark_tool},
    {"get_decoder_info", "Return decoder configuration, version info, and full decoder family listing.", no_arguments,
     get_decoder_info_tool},
    {"get_backend_health", "Return 7-tier backend health status and latency estimates.", no_arguments,
     get_backend_health_tool},
    {"clear_decoder_cache", "Clear the decoder factory cache to eliminate stale state.", no_arguments,
     clear_decoder_cache_tool},
    {"get_server_env", "Return effective VELMOR environment variables.", no_arguments, get_server_env_tool},
    {"recommend_decoder", "Recommend optimal decoder family based on code topology and target priority.",
     [] {
         // The empty required list means the schema has no "required" key at all.
         return object_schema(
             {{"code_family", typed("string")}, {"distance", integer_shape()}, {"priority", typed("string")}}, {});
     },
     recommend_decoder_tool},
}};

}  // namespace

// The span views the static array, so it stays valid for the program's lifetime.
std::span<const ToolRow> tool_rows() { return kTools; }

Json list_tools() {
    Json tools = Json::array();
    for (const ToolRow& row : kTools)
        tools.push_back(Json{{"name", row.name}, {"description", row.description}, {"inputSchema", row.input_schema()}});
    return Json{{"tools", std::move(tools)}};
}

}  // namespace velmor::server
