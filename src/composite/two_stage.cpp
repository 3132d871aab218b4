/*
 * Builds and runs the two-stage decoder declared in two_stage.h. Stage texts are normalised and
 * parsed into StageChoice values, and build_stage_decoder turns each one into an owned Decoder.
 * build_two_stage_decoder splits the checks by type, builds a per-qubit index of Z checks and
 * builds both stages. At decode time two_stage_decode_into runs the X stage, uses that index to
 * toggle the Z syndrome bits that the first correction touches, runs the Z stage and XORs the two
 * corrections. two_stage_decode_rows loops this over a flat batch with one shared scratch.
 */
#include "composite/two_stage.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "bp/bp_osd.h"
#include "common/checked.h"
#include "core/batch.h"
#include "core/check_lists.h"
#include "core/decoder.h"
#include "core/decoding_graph.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace velmor {
namespace {

// A decimal floating-point number filling the whole field: an optional sign,
// digits with an optional point and exponent, or inf / infinity / nan.
std::optional<double> parse_decimal(std::string_view s) {
    // from_chars never accepts a leading '+', so one is dropped here. The next test refuses a
    // second '+', and it refuses '(' so the nan(...) payload form that from_chars accepts cannot
    // pass.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0.0;
    // The general format takes both fixed and exponent forms. A partial parse such as "1e_3" stops
    // before the 'e', leaves end short of the field and is refused.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Digits only, after at most one "+", within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Requiring all digits rejects '-', spaces or a second '+' anywhere in the field. An empty
    // field or a bare "+" yields nullopt.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value past 2^64 - 1 gives errc::result_out_of_range, so "18446744073709551616" yields
    // nullopt.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Result<StageChoice> parse_stage_choice(std::string_view text) {
    // The rewriting also covers parameters, so a '-' inside a number becomes '_' and that number
    // no longer parses.
    std::string s(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    std::string_view rest = s;
    std::vector<std::string_view> fields;
    // There are at most two cuts, so the last field keeps any further colons. "bposd:0.1:3:4"
    // gives "bposd", "0.1" and "3:4", and the order falls back to 0.
    while (fields.size() < 2) {
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) break;
        fields.push_back(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    // The remainder is always pushed, so fields is never empty and fields[0] can be read even for
    // empty text.
    fields.push_back(rest);

    const std::string_view name = fields[0];
    StageChoice choice;
    if (name == "uf" || name == "unionfind") {
        choice.kind = StageChoice::Kind::UnionFind;
    } else if (name == "bposd" || name == "relay" || name == "bp_osd") {
        choice.kind = StageChoice::Kind::BpOsd;
        // Other kinds ignore these fields. An empty or unparsable field keeps the default, so
        // "bposd::7" keeps 0.05 and takes order 7.
        if (fields.size() > 1) choice.error_rate = parse_decimal(fields[1]).value_or(0.05);
        if (fields.size() > 2) choice.osd_order = parse_unsigned(fields[2]).value_or(0);
    } else if (name == "blossom") {
        choice.kind = StageChoice::Kind::Blossom;
    } else if (name == "sparseblossom" || name == "sparse_blossom") {
        choice.kind = StageChoice::Kind::SparseBlossom;
    } else {
        // The message shows the normalised name, so "Blossom-X:1" reports blossom_x.
        return fail("unknown stage decoder: " + std::string(name) +
                    ". Use blossom, sparse_blossom, unionfind, or bposd");
    }
    return choice;
}

Result<std::unique_ptr<Decoder>> build_stage_decoder(const CheckLists& checks, uint64_t n_qubits,
                                                     const StageChoice& choice) {
    // The blossom kinds throw on a build failure, while UnionFind and BpOsd return it as a Result.
    // UnionFind messages get a "UnionFind stage: " prefix; BP-OSD messages pass through unchanged.
    switch (choice.kind) {
        case StageChoice::Kind::Blossom: {
            auto d = build_blossom_decoder(checks, n_qubits, std::nullopt);
            if (!d) throw std::runtime_error(d.error());  // only a code without checks, never a stage
            return std::unique_ptr<Decoder>(std::make_unique<BlossomDecoder>(std::move(d).value()));
        }
        case StageChoice::Kind::SparseBlossom: {
            auto d = build_sparse_blossom_decoder(checks, n_qubits, std::nullopt);
            if (!d) throw std::runtime_error(d.error());
            return std::unique_ptr<Decoder>(std::make_unique<SparseBlossomDecoder>(std::move(d).value()));
        }
        case StageChoice::Kind::UnionFind: {
            auto g = new_uf_decoder(checks, n_qubits);
            if (!g) return fail("UnionFind stage: " + g.error());
            return std::unique_ptr<Decoder>(std::make_unique<FastUnionFindDecoder>(std::move(g).value()));
        }
        case StageChoice::Kind::BpOsd: {
            // The BP-OSD stage is built with BpMethod::exact; only the order and error rate come
            // from the choice.
            auto d = build_bposd_decoder(checks, n_qubits, BpMethod::exact, choice.osd_order, choice.error_rate);
            if (!d) return fail(d.error());
            return std::unique_ptr<Decoder>(std::make_unique<BpOsdCore>(std::move(d).value()));
        }
    }
    // Reached only by an enum value outside the four named kinds.
    throw std::logic_error("unknown stage kind");
}

Result<TwoStageCore> build_two_stage_decoder(const CheckLists& checks, std::span<const uint8_t> check_types,
                                             std::optional<uint64_t> n_qubits, std::string_view x_choice,
                                             std::string_view z_choice) {
    // Both choices are parsed before any check is examined, so a bad name is reported even when
    // the checks are also invalid.
    auto xs = parse_stage_choice(x_choice);
    if (!xs) return fail(xs.error());
    auto zs = parse_stage_choice(z_choice);
    if (!zs) return fail(zs.error());
    if (check_types.size() != checks.size())
        return fail("check_types length " + std::to_string(check_types.size()) + " != check_to_qubits length " +
                    std::to_string(checks.size()));

    TwoStageCore core;
    // Both stages are built over this full count, not only over the indices that their own side
    // uses.
    core.n_qubits = qubit_count(checks, n_qubits);

    CheckLists x_checks, z_checks;
    // A nonzero type byte marks an X check. Order is kept, so position j in z_checks is the j-th Z
    // check of the input and byte n_x + j of the syndrome.
    for (size_t i = 0; i < checks.size(); ++i) (check_types[i] ? x_checks : z_checks).push_back(checks[i]);
    if (x_checks.empty() || z_checks.empty()) return fail("TwoStageDecoder needs both X and Z checks");

    // Qubit -> Z-check positions, by counting then placing (indices past
    // n_qubits are skipped).  Memory follows the check lists plus one
    // offset per qubit.
    if (core.n_qubits >= std::vector<uint64_t>().max_size()) throw std::bad_alloc();
    // One large index can set the qubit count: the offsets and cursors must
    // fit the machine before they are allocated.
    require_memory(mul_or_bad_alloc(add_or_bad_alloc(core.n_qubits, 1), 2 * sizeof(uint64_t)));
    // This is a counting sort in two passes: count into slot q+1, then prefix-sum so that
    // z_offsets[q] is where qubit q's positions start. For Z checks [0,1,2,3] [2,3] [4] and 5
    // qubits, the counts are 0,1,1,2,2,1 and the sums are 0,1,2,4,6,7.
    core.z_offsets.assign(static_cast<size_t>(core.n_qubits) + 1, 0);
    for (const Check& c : z_checks)
        for (uint32_t q : c)
            if (q < core.n_qubits) ++core.z_offsets[size_t{q} + 1];
    for (size_t q = 0; q < core.n_qubits; ++q) core.z_offsets[q + 1] += core.z_offsets[q];
    // The last offset is the total number of kept (qubit, check) pairs; a qubit listed twice in
    // one check is counted twice.
    core.z_positions.resize(static_cast<size_t>(core.z_offsets.back()));
    // cursor[q] starts at qubit q's first slot. Filling in ascending j keeps each qubit's
    // positions ascending, which gives 0,0,0,1,0,1,2 in the example above.
    std::vector<uint64_t> cursor(core.z_offsets.begin(), core.z_offsets.end() - 1);
    for (size_t j = 0; j < z_checks.size(); ++j)
        for (uint32_t q : z_checks[j])
            if (q < core.n_qubits) core.z_positions[cursor[q]++] = static_cast<uint32_t>(j);

    // Out-of-range qubit indices, which the offset pass only skipped, are reported here by the
    // stage builds. The X stage's failure is reported first.
    auto x_stage = build_stage_decoder(x_checks, core.n_qubits, *xs);
    if (!x_stage) return fail(x_stage.error());
    auto z_stage = build_stage_decoder(z_checks, core.n_qubits, *zs);
    if (!z_stage) return fail(z_stage.error());
    core.x_stage = std::move(x_stage).value();
    core.z_stage = std::move(z_stage).value();
    core.n_x = x_checks.size();
    core.n_z = z_checks.size();
    return core;
}

void two_stage_decode_into(const TwoStageCore& core, std::span<const uint8_t> syndrome, TwoStageScratch& scratch,
                           std::span<uint8_t> correction) {
    // On a mismatch, whatever correction buffer was given is zero-filled, even one of the wrong
    // length, and nothing is reported.
    if (syndrome.size() != core.n_checks() || correction.size() != core.n_qubits) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
        return;
    }
    const size_t n_qubits = static_cast<size_t>(core.n_qubits);
    const size_t n_x = static_cast<size_t>(core.n_x);
    const size_t n_z = static_cast<size_t>(core.n_z);
    // assign both resizes and zeroes, so nothing from an earlier shot carries into this one.
    scratch.stage1.assign(n_qubits, 0);
    scratch.stage2.assign(n_qubits, 0);
    scratch.syndrome.assign(n_z, 0);

    // first(n_x) stays in range because the length test guarantees n_x + n_z bytes.
    core.x_stage->decode_into(syndrome.first(n_x), scratch.stage1);

    // The qubits flipped by stage 1 flip the Z checks that contain them.
    std::copy_n(syndrome.begin() + static_cast<std::ptrdiff_t>(n_x), n_z, scratch.syndrome.begin());
    for (size_t q = 0; q < n_qubits; ++q) {
        // Only bytes equal to 1 count as flipped. In the small test code, stage 1 correcting qubit
        // 2 toggles Z positions 0 and 1, which turns an all-zero Z part into 1,1,0.
        if (scratch.stage1[q] != 1) continue;
        for (uint64_t k = core.z_offsets[q]; k < core.z_offsets[q + 1]; ++k)
            if (core.z_positions[k] < n_z) scratch.syndrome[core.z_positions[k]] ^= 1;
    }

    // Stage 2 decodes the adjusted Z syndrome, not the raw one.
    core.z_stage->decode_into(scratch.syndrome, scratch.stage2);
    for (size_t q = 0; q < n_qubits; ++q) correction[q] = scratch.stage1[q] ^ scratch.stage2[q];
}

void two_stage_decode_rows(const TwoStageCore& core, std::span<const uint8_t> syndromes, uint64_t shots,
                           std::span<uint8_t> out) {
    // A product that overflows counts as a buffer that is too short. Longer buffers are accepted,
    // and their tails are left untouched.
    const auto in_bytes = checked_mul<uint64_t>(shots, core.n_checks());
    const auto out_bytes = checked_mul<uint64_t>(shots, core.n_qubits);
    if (!in_bytes || syndromes.size() < *in_bytes || !out_bytes || out.size() < *out_bytes)
        throw std::invalid_argument("two-stage rows: buffers hold fewer than the given number of shots");
    const size_t w_in = static_cast<size_t>(core.n_checks());
    const size_t w_out = static_cast<size_t>(core.n_qubits);
    // All rows share one scratch; row sizes are fixed, so only the first row allocates.
    TwoStageScratch scratch;
    // Offsets stay in range because i * w_in is below the checked in_bytes, and likewise for the
    // output.
    for (uint64_t i = 0; i < shots; ++i)
        two_stage_decode_into(core, syndromes.subspan(static_cast<size_t>(i) * w_in, w_in), scratch,
                              out.subspan(static_cast<size_t>(i) * w_out, w_out));
}

}  // namespace velmor
