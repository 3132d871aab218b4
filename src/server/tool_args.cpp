/*
 * Turns the JSON arguments of the server tools into checked values. Each reader looks its key up
 * through find_arg, accepts only JSON integers that are non-negative, enforces the limits declared
 * in the header, and reports failures with the tool name as a prefix or with an "Invalid params:"
 * message. Some readers fall back to a default when the key is absent or not a count (n_qubits,
 * n_samples, osd_order, decoder_type, bp_method), while others refuse. The file also folds decoder
 * family names, bounds the size of the OSD matrix, detects hyperedges, and picks per-decoder
 * timeout budgets from the warm-up table.
 */
#include "server/tool_args.h"

#include <algorithm>
#include <unordered_map>

#include "common/checked.h"
#include "common/utf8.h"

namespace velmor::server {
namespace {

// Builds "prefix: rest", e.g. ("decode_syndrome", "missing batch_size") gives "decode_syndrome:
// missing batch_size".
std::string prefixed(std::string_view prefix, std::string_view rest) {
    std::string s(prefix);
    s += ": ";
    s += rest;
    return s;
}

// A non-negative integer up to `max`, for values read as JSON numbers.
bool small_integer(const Json& v, uint64_t max, uint64_t* out) {
    if (!is_non_negative_integer(v)) return false;
    uint64_t x = non_negative_integer_value(v);
    // A value above max is refused just like a non-integer, and *out is left untouched on refusal.
    if (x > max) return false;
    *out = x;
    return true;
}

}  // namespace

const Json* find_arg(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    // The returned pointer points into arguments, so it is valid only while arguments lives
    // unchanged.
    return it == arguments.end() ? nullptr : &*it;
}

Result<CheckLists> read_check_to_qubits_arg(std::string_view prefix, const Json& arguments) {
    const Json* v = find_arg(arguments, "check_to_qubits");
    // Every shape error uses this same message: a non-array value, a non-array row, or an index
    // that is negative, fractional or above UINT32_MAX.
    std::string missing = prefixed(prefix, "missing check_to_qubits");
    if (!v || !v->is_array()) return fail(missing);
    CheckLists checks;
    checks.reserve(v->size());
    // implied_qubits starts at 1 so that an empty list implies one qubit, as default_n_qubits
    // does. index + 1 cannot overflow because index is at most UINT32_MAX. edges counts every
    // index, duplicates included.
    uint64_t edges = 0, implied_qubits = 1;
    for (const Json& row : *v) {
        if (!row.is_array()) return fail(missing);
        Check check;
        check.reserve(row.size());
        for (const Json& q : row) {
            uint64_t index;
            if (!small_integer(q, UINT32_MAX, &index)) return fail(missing);
            check.push_back(static_cast<uint32_t>(index));
            implied_qubits = std::max(implied_qubits, index + 1);
        }
        edges += check.size();
        checks.push_back(std::move(check));
    }
    // Both limits are checked only after the whole list is read, and the check count comes first,
    // so a list over both limits reports the checks.
    if (checks.size() > kMaxChecks)
        return fail(prefixed(prefix, "too many checks (" + std::to_string(checks.size()) + " > " +
                                         std::to_string(kMaxChecks) + ")"));
    if (edges > kMaxEdges)
        return fail(prefixed(prefix, "too many edges (" + std::to_string(edges) + " > " + std::to_string(kMaxEdges) +
                                         ")"));
    // Without a usable n_qubits every decoder, sample and row width takes the
    // count from the largest index, so that count answers to n_qubits' limit.
    const Json* n = find_arg(arguments, "n_qubits");
    // Example: [[1000000]] with no n_qubits implies 1000001, which is over 1000000 and refused.
    // With "n_qubits":5 present, the same list passes here.
    if ((!n || !is_non_negative_integer(*n)) && implied_qubits > kMaxQubits)
        return fail(prefixed(prefix, "n_qubits too large (" + std::to_string(implied_qubits) + " > " +
                                         std::to_string(kMaxQubits) + ", from the largest qubit index)"));
    return checks;
}

Result<std::optional<uint64_t>> read_n_qubits_arg(std::string_view prefix, const Json& arguments) {
    const Json* v = find_arg(arguments, "n_qubits");
    // An absent or non-count n_qubits yields an empty optional rather than a failure, and 0 is
    // accepted.
    if (!v || !is_non_negative_integer(*v)) return std::optional<uint64_t>();
    uint64_t n = non_negative_integer_value(*v);
    if (n > kMaxQubits)
        return fail(prefixed(prefix, "n_qubits too large (" + std::to_string(n) + " > " + std::to_string(kMaxQubits) +
                                         ")"));
    return std::optional<uint64_t>(n);
}

uint64_t default_n_qubits(const CheckLists& checks) {
    uint64_t n = 0;
    for (const Check& c : checks)
        for (uint32_t q : c) n = std::max<uint64_t>(n, uint64_t{q} + 1);
    // Example: {{0,7},{3}} gives 8. The max with 1 covers an empty list and checks holding no
    // index.
    return std::max<uint64_t>(n, 1);
}

std::optional<std::vector<uint8_t>> read_byte_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size());
    for (const Json& b : value) {
        uint64_t x;
        // Any element that is not an integer in 0..255 makes the whole list read as nothing.
        if (!small_integer(b, 255, &x)) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(x));
    }
    return bytes;
}

Result<std::vector<uint8_t>> read_syndrome_arg(std::string_view prefix, const Json& arguments, uint64_t n_checks) {
    const Json* v = find_arg(arguments, "syndrome");
    // An absent key, a non-array and an out-of-byte element all fold into this one prefixed
    // message.
    std::optional<std::vector<uint8_t>> bytes = v ? read_byte_list(*v) : std::nullopt;
    if (!bytes) return fail(prefixed(prefix, "missing or invalid syndrome"));
    // Length is checked before values, so [0,2] with n_checks 3 reports the length even though 2
    // is not binary.
    if (bytes->size() != n_checks)
        return fail("Invalid params: syndrome length " + std::to_string(bytes->size()) + " != n_checks " +
                    std::to_string(n_checks));
    // An empty syndrome, possible only when n_checks is 0, has largest 0 and passes. Otherwise the
    // largest value is reported, e.g. [0,3,2] reports 3.
    uint8_t largest = bytes->empty() ? 0 : *std::max_element(bytes->begin(), bytes->end());
    if (largest > 1)
        return fail("Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 " + std::string(prefix) +
                    ": found value " + std::to_string(largest));
    return std::move(*bytes);
}

Result<uint64_t> read_batch_size_arg(std::string_view prefix, const Json& arguments) {
    const Json* v = find_arg(arguments, "batch_size");
    // batch_size is required here, unlike n_samples, which has a default.
    if (!v || !is_non_negative_integer(*v)) return fail(prefixed(prefix, "missing batch_size"));
    uint64_t n = non_negative_integer_value(*v);
    // Both 0 and values above kMaxBatchSize get the same range message.
    if (n < 1 || n > kMaxBatchSize) return fail(prefixed(prefix, "batch_size must be in 1..=" + std::to_string(kMaxBatchSize)));
    return n;
}

Result<uint64_t> read_n_samples_arg(std::string_view prefix, const Json& arguments) {
    const Json* v = find_arg(arguments, "n_samples");
    // An absent or non-count n_samples gives kDefaultSamples; an explicit 0 is returned as 0.
    if (!v || !is_non_negative_integer(*v)) return kDefaultSamples;
    uint64_t n = non_negative_integer_value(*v);
    if (n > kMaxSamples)
        return fail(prefixed(prefix, "n_samples too large (" + std::to_string(n) + " > " +
                                         std::to_string(kMaxSamples) + ")"));
    return n;
}

Result<std::vector<uint8_t>> read_syndromes_flat_arg(const Json& arguments) {
    const Json* v = find_arg(arguments, "syndromes_flat");
    std::optional<std::vector<uint8_t>> bytes = v ? read_byte_list(*v) : std::nullopt;
    // This message carries no tool prefix, unlike the single-syndrome reader.
    if (!bytes) return fail("Missing or invalid syndromes_flat");
    return std::move(*bytes);
}

Status check_flat_length(uint64_t flat_len, uint64_t batch_size, uint64_t n_checks) {
    // checked_mul yields nothing on overflow, so e.g. 1000000 * 18446744073709551 is refused
    // before flat_len is looked at.
    std::optional<uint64_t> want = checked_mul(batch_size, n_checks);
    if (!want) return fail("Invalid params: batch_size * n_checks overflows");
    if (flat_len != *want)
        return fail("Invalid params: syndromes_flat length " + std::to_string(flat_len) + " != batch_size " +
                    std::to_string(batch_size) + " * n_checks " + std::to_string(n_checks));
    return {};
}

Status check_flat_binary(const std::vector<uint8_t>& flat) {
    // The largest byte is reported, not the first bad one: {0,2,7,1} reports 7.
    uint8_t largest = flat.empty() ? 0 : *std::max_element(flat.begin(), flat.end());
    if (largest > 1)
        return fail("Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value " +
                    std::to_string(largest));
    return {};
}

std::string decoder_type_arg(const Json& arguments, std::string_view default_family) {
    const Json* v = find_arg(arguments, "decoder_type");
    // A decoder_type that is not a string falls back to the default silently.
    if (v && v->is_string()) return v->get<std::string>();
    return std::string(default_family);
}

Result<std::string> normalize_decoder_type(std::string_view text) {
    // The refusal below echoes the untrimmed text, not the trimmed one.
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return fail("Invalid params: decoder_type cannot be empty");
    // Only ASCII letters and KELVIN SIGN (U+212A, whose lower case is "k")
    // lower-case to ASCII; any other character keeps the name from matching.
    std::string folded;
    // Only ASCII capitals are folded; every other byte, including each byte of a multi-byte
    // character, is copied as is. A "-" becomes "_", and no family name contains "_", so
    // "Sparse-Blossom" folds to "sparse_blossom" and matches nothing.
    for (size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z') {
            folded.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == '-') {
            folded.push_back('_');
        } else if (trimmed.substr(i, 3) == "\xE2\x84\xAA") {
            folded.push_back('k');
            // Skips the sign's two remaining bytes, since the loop adds one more.
            i += 2;
        } else {
            folded.push_back(c);
        }
    }
    // A match returns the table's own spelling, so callers always get a canonical name.
    for (std::string_view name : kDecoderFamilies)
        if (folded == name) return std::string(name);
    // The list is built in table order as ["unionfind", "fastunionfind", ...], comma-space
    // separated.
    std::string valid = "[";
    for (size_t k = 0; k < kDecoderFamilies.size(); ++k) {
        if (k) valid += ", ";
        valid += '"';
        valid += kDecoderFamilies[k];
        valid += '"';
    }
    valid += ']';
    return fail("Invalid params: Unknown decoder_type '" + std::string(text) + "'. Valid: " + valid);
}

Result<BpOptions> read_bp_options_arg(const Json& arguments, uint64_t default_osd_order) {
    BpOptions o;
    const Json* osd = find_arg(arguments, "osd_order");
    // A negative, fractional or non-number osd_order uses the default with no error, and no upper
    // bound is applied here.
    o.osd_order = osd && is_non_negative_integer(*osd) ? non_negative_integer_value(*osd) : default_osd_order;
    const Json* method = find_arg(arguments, "bp_method");
    // A bp_method that is not a string keeps exact. A string must match exactly, with case and
    // spaces counting.
    if (method && method->is_string()) {
        const std::string& m = method->get_ref<const std::string&>();
        if (m == "min_sum")
            o.bp_method = BpMethod::min_sum;
        else if (m != "exact")
            return fail("Invalid params: Unknown bp_method '" + m + "'. Valid: [\"exact\", \"min_sum\"]");
    }
    return o;
}

Status check_osd_matrix_size(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    // Example: 1000 checks by 10000 qubits is 10^7 bits, or 1250000 bytes, well under the
    // 2^28-byte limit.
    const uint64_t m = checks.size(), n = n_qubits.value_or(default_n_qubits(checks));
    std::optional<uint64_t> bits = checked_mul(m, n);
    // Bits round up to whole bytes; an overflowing product counts as UINT64_MAX bytes, so it is
    // always refused.
    const uint64_t bytes = bits ? (*bits + 7) / 8 : UINT64_MAX;
    if (bytes > kMaxOsdMatrixBytes)
        return fail("Invalid params: OSD elimination matrix too large (" + std::to_string(m) + " checks x " +
                    std::to_string(n) + " qubits = " + std::to_string(bytes) + " bytes > " +
                    std::to_string(kMaxOsdMatrixBytes) + ")");
    return {};
}

bool has_hyperedges(const CheckLists& checks) {
    // Occurrences are counted over all checks, repeats within one check included, and the third
    // occurrence of any qubit returns true, e.g. {{0,0,0}}.
    std::unordered_map<uint32_t, uint32_t> seen;
    for (const Check& c : checks)
        for (uint32_t q : c)
            if (++seen[q] >= 3) return true;
    return false;
}

uint64_t tier_timeout_budget(std::string_view name, WarmupTable& table) {
    // The table is read for every name, as the sparse blossom row needs it.
    bool prewarmed = table.prewarmed();
    // Names are compared exactly and are case-sensitive, so "blossom" or an unknown name gets the
    // 10-second fallback.
    if (name == "UnionFind" || name == "FastUnionFind" || name == "LookupTable") return 2;
    if (name == "Blossom" || name == "Cascade" || name == "Hybrid") return 5;
    // SparseBlossom gets 2 s once the table is prewarmed, and 30 s otherwise.
    if (name == "SparseBlossom") return prewarmed ? 2 : 30;
    return 10;
}

// This overload reads the process-wide table from warmup_table().
uint64_t tier_timeout_budget(std::string_view name) { return tier_timeout_budget(name, warmup_table()); }

}  // namespace velmor::server
