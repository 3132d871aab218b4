// Blossom decoder record: construction, environment settings, reweighting
// and copy.
#include "matching/blossom.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/checked.h"
#include "common/fmt.h"

namespace velmor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUniformTolerance = 1e-12;

bool ascii_iequals(const char* a, size_t len, const char* word) {
    if (std::strlen(word) != len) return false;
    for (size_t i = 0; i < len; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The float-literal grammar: sign? (inf | infinity | nan | number), where
// number is digits with an optional fraction (at least one digit in all)
// and an optional exponent e[sign]digits.  No blanks.
std::optional<double> parse_float_literal(const char* text) {
    size_t len = std::strlen(text);
    size_t i = 0;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const char* body = text + i;
    size_t body_len = len - i;
    if (ascii_iequals(body, body_len, "inf") || ascii_iequals(body, body_len, "infinity"))
        return negative ? -kInf : kInf;
    if (ascii_iequals(body, body_len, "nan")) return std::numeric_limits<double>::quiet_NaN();
    size_t digits = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < len && text[i] == '.') {
        ++i;
        while (i < len && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < len && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < len && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < len && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != len) return std::nullopt;
    // The text is a plain decimal literal now, which strtod reads exactly
    // (overflow to inf, underflow to 0).
    return std::strtod(text, nullptr);
}

// Qubits of the graph (pair edges and boundary qubits), lowest first seen.
template <class F>
void for_each_graph_qubit(const BlossomGraph& g, F&& f) {
    size_t n_checks = g.boundary_qubits.size();
    for (size_t c = 0; c < n_checks && c < g.adjacency.size(); ++c) {
        for (const auto& e : g.adjacency[c])
            if (e.neighbour != n_checks) f(e.qubit);
        for (uint32_t q : g.boundary_qubits[c]) f(q);
    }
}

bool uniform_over(const BlossomGraph& g, std::span<const double> weights) {
    uint64_t lowest = UINT64_MAX;
    for_each_graph_qubit(g, [&](uint32_t q) { lowest = std::min<uint64_t>(lowest, q); });
    if (lowest == UINT64_MAX) return true;
    double w0 = weights[lowest];
    bool uniform = true;
    // A comparison with NaN is false, so NaN counts as equal.
    for_each_graph_qubit(g, [&](uint32_t q) {
        if (std::fabs(weights[q] - w0) > kUniformTolerance) uniform = false;
    });
    return uniform;
}

}  // namespace

double parse_k_mult(const char* value) {
    if (value == nullptr) return kCandidateMultiplier;
    auto parsed = parse_float_literal(value);
    if (parsed && *parsed > 0.0) return *parsed;
    return kCandidateMultiplier;
}

bool parse_intra_par(const char* value, uint64_t n_checks) {
    if (value != nullptr && std::strcmp(value, "1") == 0) return true;
    if (value != nullptr && std::strcmp(value, "0") == 0) return false;
    return n_checks >= 63;
}

size_t parse_intra_threads(const char* value) {
    if (value == nullptr) return 0;
    const char* p = value;
    if (*p == '+') ++p;
    if (*p == '\0') return 0;
    uint64_t v = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return static_cast<size_t>(std::min<uint64_t>(v, kMaxIntraThreads));
}

std::shared_ptr<NamedPool> make_blossom_intra_pool(size_t threads) {
    if (threads == 0) return nullptr;
    try {
        return NamedPool::create(threads, "velmor-blossom-intra-");
    } catch (const std::bad_alloc&) {
        return nullptr;  // a pool that cannot be built is simply absent
    }
}

Result<BlossomDecoder> build_blossom_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits_arg,
                                             std::optional<std::vector<double>> edge_weights) {
    BlossomDecoder d;
    const uint64_t n_checks = check_to_qubits.size();
    // The adjacency reservation divides by the check count.
    if (n_checks == 0) return fail(kBlossomNoChecks);

    // 1. Qubit count: largest index + 1 in 32-bit arithmetic when absent.
    bool any_index = false;
    uint32_t largest = 0;
    for (const auto& c : check_to_qubits)
        for (uint32_t q : c) {
            any_index = true;
            largest = std::max(largest, q);
        }
    const uint64_t n_qubits = n_qubits_arg ? *n_qubits_arg : (any_index ? uint32_t(largest + 1u) : 1u);

    // A single large index (or n_qubits) asks for per-qubit arrays of any
    // size: refuse what the machine cannot hold before touching any of it.
    require_memory(mul_or_bad_alloc(n_qubits, sizeof(double) + sizeof(std::vector<uint32_t>)));

    // 2. Weights, padded with 1.0; never truncated.
    if (edge_weights) d.edge_weights = std::move(*edge_weights);
    if (d.edge_weights.size() < n_qubits) {
        size_t old = d.edge_weights.size();
        resize_checked(d.edge_weights, n_qubits);
        std::fill(d.edge_weights.begin() + static_cast<std::ptrdiff_t>(old), d.edge_weights.end(), 1.0);
    }
    const auto& w = d.edge_weights;

    // 3. Checks of each qubit (only qubits that occur need a list).
    const uint64_t span_qubits = any_index ? std::min<uint64_t>(n_qubits, uint64_t{largest} + 1) : 0;
    std::vector<std::vector<uint32_t>> checks_of(static_cast<size_t>(span_qubits));
    for (size_t c = 0; c < n_checks; ++c)
        for (uint32_t q : check_to_qubits[c])
            if (q < n_qubits) checks_of[q].push_back(static_cast<uint32_t>(c));

    // 4. Boundary qubits: listed exactly once.
    d.graph.boundary_qubits.resize(static_cast<size_t>(n_checks));
    for (size_t q = 0; q < checks_of.size(); ++q)
        if (checks_of[q].size() == 1) d.graph.boundary_qubits[checks_of[q][0]].push_back(static_cast<uint32_t>(q));

    // 5. Check adjacency, reserved exactly (one pass to count).
    auto& adj = d.graph.adjacency;
    adj.resize(static_cast<size_t>(n_checks) + 1);
    {
        std::vector<uint64_t> degree(static_cast<size_t>(n_checks), 0);
        for (const auto& cs : checks_of) {
            if (cs.size() < 2) continue;
            for (uint32_t c : cs) degree[c] += cs.size() - 1;
        }
        for (size_t c = 0; c < n_checks; ++c) {
            if (!d.graph.boundary_qubits[c].empty()) ++degree[c];
            adj[c].reserve(static_cast<size_t>(degree[c]));
        }
    }
    std::vector<double> boundary_weight(static_cast<size_t>(n_checks), kInf);
    std::vector<uint32_t> boundary_qubit(static_cast<size_t>(n_checks), UINT32_MAX);
    for (size_t q = 0; q < checks_of.size(); ++q) {
        const auto& cs = checks_of[q];
        const uint32_t qq = static_cast<uint32_t>(q);
        if (cs.size() == 1) {
            if (w[q] < boundary_weight[cs[0]]) {
                boundary_weight[cs[0]] = w[q];
                boundary_qubit[cs[0]] = qq;
            }
            continue;
        }
        for (size_t i = 0; i < cs.size(); ++i)
            for (size_t j = i + 1; j < cs.size(); ++j) {
                adj[cs[i]].push_back(BlossomEdge{cs[j], w[q], qq});
                adj[cs[j]].push_back(BlossomEdge{cs[i], w[q], qq});
                d.edges.emplace_back(cs[i], cs[j]);
            }
    }

    // 6. Boundary node.
    for (size_t c = 0; c < n_checks; ++c) {
        if (boundary_weight[c] == kInf) continue;
        adj[c].push_back(BlossomEdge{n_checks, boundary_weight[c], boundary_qubit[c]});
        adj[n_checks].push_back(BlossomEdge{c, boundary_weight[c], boundary_qubit[c]});
        d.has_boundary = true;
    }
    d.graph.has_boundary = d.has_boundary;

    // 7. Union-find graph for repair; silently absent when it cannot be built.
    auto ug = build_decoding_graph(check_to_qubits, n_qubits, HyperedgePolicy::Reject);
    if (ug.ok()) d.decoding_graph = std::move(ug).value();

    // 8. Uniform weights over the qubits that occur in some check.
    d.graph.uniform_weights = uniform_over(d.graph, w);
    d.graph.search_cache = make_blossom_search_cache(d.graph);

    d.check_to_qubits = std::move(check_to_qubits);
    d.n_qubits = n_qubits;
    d.n_checks = n_checks;
    d.k_base = 12;

    // 9. Settings, read in this order at every construction.
    d.k_mult = parse_k_mult(std::getenv(kEnvKMult));
    d.intra_par = parse_intra_par(std::getenv(kEnvIntraPar), n_checks);
    d.intra_pool = make_blossom_intra_pool(parse_intra_threads(std::getenv(kEnvIntraThreads)));
    return d;
}

Status blossom_set_edge_weights(BlossomGraph& g, std::span<const double> weights) {
    const uint64_t n_checks = g.boundary_qubits.size();
    if (g.adjacency.size() != n_checks + 1) return fail("malformed blossom graph");
    // Validate first so that a failure leaves the graph as it was.
    uint64_t needed = 0;
    bool any = false;
    for (size_t c = 0; c <= n_checks; ++c)
        for (const auto& e : g.adjacency[c])
            if (c < n_checks && e.neighbour != n_checks) any = true, needed = std::max<uint64_t>(needed, e.qubit);
    for (const auto& bq : g.boundary_qubits)
        for (uint32_t q : bq) any = true, needed = std::max<uint64_t>(needed, q);
    if (any && needed >= weights.size())
        return fail(format_message("index out of bounds: the len is {} but the index is {}",
                                   {std::to_string(weights.size()), std::to_string(needed)}));

    // Searches of the old weights no longer hold; the caller decides whether
    // the new ones get a cache of their own.
    g.search_cache.reset();
    auto& boundary_list = g.adjacency[n_checks];
    boundary_list.clear();
    for (size_t c = 0; c < n_checks; ++c) {
        auto& list = g.adjacency[c];
        for (auto& e : list)
            if (e.neighbour != n_checks) e.weight = weights[e.qubit];
        const auto& bq = g.boundary_qubits[c];
        if (bq.empty()) continue;
        double best = kInf;
        uint32_t best_q = UINT32_MAX;
        for (uint32_t q : bq)
            if (weights[q] < best) best = weights[q], best_q = q;
        // The boundary entry is last in a check's list, as a fresh build
        // leaves it; a check whose boundary qubits all weigh +inf (or NaN)
        // has none, exactly as in a fresh build.
        bool has_entry = !list.empty() && list.back().neighbour == n_checks;
        if (best == kInf) {
            if (has_entry) list.pop_back();
            continue;
        }
        if (has_entry)
            list.back() = BlossomEdge{n_checks, best, best_q};
        else
            list.push_back(BlossomEdge{n_checks, best, best_q});
        boundary_list.push_back(BlossomEdge{c, best, best_q});
    }
    g.has_boundary = !boundary_list.empty();
    g.uniform_weights = uniform_over(g, weights);
    return {};
}

Status blossom_decoder_set_edge_weights(BlossomDecoder& d, std::vector<double> weights) {
    // Validation comes before any change, so a failure leaves the record as it was.
    if (auto s = blossom_set_edge_weights(d.graph, weights); !s) return s;
    d.edge_weights = std::move(weights);
    d.has_boundary = d.graph.has_boundary;
    d.graph.search_cache = make_blossom_search_cache(d.graph);
    return {};
}

Status blossom_set_edge_weights_checked(BlossomDecoder& d, std::vector<double> weights) {
    if (weights.size() != d.n_qubits)
        return fail(format_message("set_edge_weights expects exactly {} weights (one per qubit), got {}",
                                   {std::to_string(d.n_qubits), std::to_string(weights.size())}));
    for (size_t q = 0; q < weights.size(); ++q)
        if (!std::isfinite(weights[q]) || weights[q] < 0.0)
            return fail(format_message("edge weight for qubit {} must be finite and >= 0, got {}",
                                       {std::to_string(q), format_float(weights[q])}));
    return blossom_decoder_set_edge_weights(d, std::move(weights));
}

BlossomDecoder clone_blossom_decoder(const BlossomDecoder& decoder) { return decoder; }

}  // namespace velmor
