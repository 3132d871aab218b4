/*
 * Measures logical error rates over a fixed list of cases. For each case it builds a code (checks,
 * qubit count and a logical mask) and samples independent bit flips from a ChaCha12 stream with a
 * fixed key. It computes syndromes, decodes them with both Blossom and a trained hybrid decoder,
 * and counts shots where correction and error differ on an odd number of masked qubits. Each count
 * starts a fresh generator, so both decoders face the same errors. Stop points are polled between
 * cases and every 256 shots, and rows render to JSON.
 */
#include "benchmark/ler_benchmark.h"

#include <algorithm>
#include <stdexcept>

#include "common/checked.h"
#include "common/stop.h"
#include "matching/blossom.h"
#include "neural/hybrid_decoder.h"

namespace velmor {

namespace {
// Shots between stop points: a stop point may poll for signals, which a
// shot of these small codes would outweigh.
constexpr uint32_t kShotsPerStopPoint = 256;
}  // namespace

const std::array<LerCase, 9>& ler_cases() {
    using K = LerCodeKind;
    static const std::array<LerCase, 9> cases = {{
        {"Rotated Surface d=5, p=0.01", 0.01, 5, K::RotatedSurface, 10000},
        {"Rotated Surface d=7, p=0.005", 0.005, 7, K::RotatedSurface, 10000},
        {"Rotated Surface d=9, p=0.003", 0.003, 9, K::RotatedSurface, 10000},
        {"Empty syndrome (d=5)", 0.0, 5, K::RotatedSurface, 1000},
        {"High noise p=0.04 (d=5)", 0.04, 5, K::RotatedSurface, 10000},
        {"Large code d=13, p=0.006", 0.006, 13, K::RotatedSurface, 5000},
        {"Toric d=5, p=0.01", 0.01, 5, K::Toric, 5000},
        {"Unrotated Surface d=5, p=0.01", 0.01, 5, K::UnrotatedSurface, 5000},
        {"Color code d=3 (Steane [[7,1,3]]), p=0.01", 0.01, 3, K::Colour, 5000},
    }};
    return cases;
}

// There are d*d qubits, row-major. Plaquettes on the (d-1)^2 squares split by parity, weight-2
// checks pair neighbours on the top and bottom rows, and type_b checks precede type_a. At d = 3
// that makes 4 + 4 = 8 checks, that is d*d - 1.
LerCode build_rotated_surface_code(uint32_t d) {
    LerCode code;
    code.n_qubits = uint64_t{d} * d;
    CheckLists type_a, type_b;
    for (uint32_t w = 0; w + 1 < d; ++w)
        for (uint32_t t = 0; t + 1 < d; ++t) {
            Check plaquette = {w * d + t, w * d + t + 1, (w + 1) * d + t, (w + 1) * d + t + 1};
            ((w + t) % 2 == 1 ? type_a : type_b).push_back(std::move(plaquette));
        }
    for (uint32_t t = 0; t + 1 < d; ++t) {
        (t % 2 == 1 ? type_b : type_a).push_back({t, t + 1});
        const uint32_t bottom = d * (d - 1) + t;
        ((t + d) % 2 == 1 ? type_a : type_b).push_back({bottom, bottom + 1});
    }
    code.checks = std::move(type_b);
    code.checks.insert(code.checks.end(), type_a.begin(), type_a.end());
    code.logical_mask.assign(code.n_qubits, 0);
    for (uint32_t q = 0; q < d; ++q) code.logical_mask[q] = 1;
    return code;
}

// An unrotated code of distance d has d*d + (d-1)*(d-1) qubits (41 at d = 5). (2d-2)(d-1) checks
// each take up to four positions.
LerCode build_unrotated_surface_code(uint32_t d) {
    // 2d - 1 rows: even rows hold d qubits, odd rows d - 1.
    const uint32_t rows = 2 * d - 1;
    std::vector<uint32_t> row_start(rows + 1, 0);
    for (uint32_t r = 0; r < rows; ++r) row_start[r + 1] = row_start[r] + (r % 2 == 0 ? d : d - 1);
    auto append_if_present = [&](Check& check, uint32_t row, uint32_t pos) {
        // row_start[row + 1] - row_start[row] is the row's length. Positions off the lattice are
        // dropped, so edge checks have fewer than four qubits.
        if (row >= rows || pos >= row_start[row + 1] - row_start[row]) return;
        check.push_back(row_start[row] + pos);
    };
    LerCode code;
    code.n_qubits = row_start[rows];
    for (uint32_t t = 0; t + 2 < 2 * d; ++t)
        for (uint32_t i = 0; i + 1 < d; ++i) {
            Check check;
            append_if_present(check, t, i);
            append_if_present(check, t, i + 1);
            append_if_present(check, t + 1, i);
            append_if_present(check, t + 2, i);
            code.checks.push_back(std::move(check));
        }
    code.logical_mask.assign(code.n_qubits, 0);
    for (uint32_t q = 0; q < d; ++q) code.logical_mask[q] = 1;
    return code;
}

// Qubits are d*d h edges followed by d*d v edges, with indices wrapping modulo d. The first d*d
// checks and the next d*d checks each join four edges, giving 2*d*d checks in all.
LerCode build_toric_code(uint32_t d) {
    auto h = [&](uint32_t r, uint32_t c) { return r * d + c; };
    auto v = [&](uint32_t r, uint32_t c) { return d * d + r * d + c; };
    LerCode code;
    code.n_qubits = 2 * uint64_t{d} * d;
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < d; ++c)
            code.checks.push_back({h(r, (c + d - 1) % d), h(r, c), v((r + d - 1) % d, c), v(r, c)});
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < d; ++c)
            code.checks.push_back({h(r, c), h((r + 1) % d, c), v(r, c), v(r, (c + 1) % d)});
    code.logical_mask.assign(code.n_qubits, 0);
    // The mask marks h(r, 0) for every row r, a column of d qubits.
    for (uint32_t r = 0; r < d; ++r) code.logical_mask[r * d] = 1;
    return code;
}

LerCode build_colour_code() {
    LerCode code;
    code.n_qubits = 7;
    code.checks = {{3, 4, 5, 6}, {1, 2, 5, 6}, {0, 2, 4, 6}};
    code.logical_mask = {1, 1, 1, 0, 0, 0, 0};
    return code;
}

LerCode build_ler_code(LerCodeKind kind, uint32_t d) {
    switch (kind) {
        case LerCodeKind::RotatedSurface: return build_rotated_surface_code(d);
        case LerCodeKind::UnrotatedSurface: return build_unrotated_surface_code(d);
        case LerCodeKind::Toric: return build_toric_code(d);
        case LerCodeKind::Colour: return build_colour_code();
    }
    // Reached only for a value outside the enumeration.
    throw std::logic_error("unknown code kind");
}

// 18446744073709551616.0 is 2^64, so a uniform draw falls below p * 2^64 with probability about p.
// For example, p = 0.01 gives about 1.8e17, and the product saturates for p near 1.
uint64_t ler_threshold(double phys_error) { return saturate_to_u64(phys_error * 18446744073709551616.0); }

void sample_ler_errors(ChaCha12& rng, double phys_error, std::span<uint8_t> error) {
    // Exactly 0 or 1 skips the generator entirely, so those cases consume no draws.
    if (phys_error == 0.0) {
        std::fill(error.begin(), error.end(), uint8_t{0});
        return;
    }
    if (phys_error == 1.0) {
        std::fill(error.begin(), error.end(), uint8_t{1});
        return;
    }
    const uint64_t threshold = ler_threshold(phys_error);
    for (uint8_t& e : error) e = rng.next_u64() < threshold ? 1 : 0;
}

void ler_syndrome(const CheckLists& checks, std::span<const uint8_t> error, std::span<uint8_t> syndrome) {
    for (size_t c = 0; c < checks.size(); ++c) {
        uint8_t bit = 0;
        for (uint32_t q : checks[c]) bit ^= error[q];
        syndrome[c] = bit;
    }
}

bool is_logical_flip(std::span<const uint8_t> correction, std::span<const uint8_t> error,
                     std::span<const uint8_t> mask, uint64_t n_qubits) {
    // Only the shortest of the spans and n_qubits is compared.
    const uint64_t n = std::min<uint64_t>({correction.size(), n_qubits, mask.size(), error.size()});
    bool odd = false;
    for (uint64_t i = 0; i < n; ++i)
        if (mask[i] && correction[i] != error[i]) odd = !odd;
    return odd;
}

uint64_t count_logical_errors(const LerCase& c, const LerCode& code, const LerDecode& decode) {
    // A fresh generator per call gives both decoders the identical sequence of shots.
    ChaCha12 rng(kLerKey);
    std::vector<uint8_t> error(code.n_qubits), syndrome(code.checks.size());
    uint64_t errors = 0;
    for (uint32_t shot = 0; shot < c.shots; ++shot) {
        // Polls at shots 0, 256, 512 and so on.
        if (shot % kShotsPerStopPoint == 0) stop_point();
        sample_ler_errors(rng, c.phys_error, error);
        ler_syndrome(code.checks, error, syndrome);
        if (is_logical_flip(decode(syndrome), error, code.logical_mask, code.n_qubits)) ++errors;
    }
    return errors;
}

uint64_t count_blossom_logical_errors(const LerCase& c, const LerCode& code) {
    auto blossom = build_blossom_decoder(code.checks, code.n_qubits, std::nullopt);
    if (!blossom) throw std::runtime_error(blossom.error());
    const BlossomDecoder& d = *blossom;
    return count_logical_errors(c, code, [&](std::span<const uint8_t> syndrome) {
        return blossom_decode(d, d.graph, syndrome);
    });
}

uint64_t count_hybrid_logical_errors(const LerCase& c, const LerCode& code) {
    HybridDecoderCore hybrid = build_hybrid_decoder(code.checks, code.n_qubits, std::nullopt, std::nullopt,
                                                    std::nullopt, kLerHiddenSize, kLerLayers);
    // With p = 0 no training runs, as in the empty-syndrome case.
    if (c.phys_error > 0.0) {
        auto trained = hybrid_train_bp(hybrid, kLerTrainSamples, kLerTrainEpochs, c.phys_error, kLerBpIterations);
        if (!trained) throw std::runtime_error(trained.error());
    }
    return count_logical_errors(c, code, [&](std::span<const uint8_t> syndrome) {
        auto correction = hybrid_decode(hybrid, syndrome);
        if (!correction) throw std::runtime_error(correction.error());
        return std::move(correction).value();
    });
}

LerRow run_ler_case(const LerCase& c) {
    const LerCode code = build_ler_code(c.kind, c.distance);
    LerRow row;
    row.name = c.name;
    row.distance = c.distance;
    row.phys_error = c.phys_error;
    row.shots = c.shots;
    row.blossom_errors = count_blossom_logical_errors(c, code);
    row.velmor_errors = count_hybrid_logical_errors(c, code);
    // Each rate is errors over shots. For example, 37 errors in 10000 shots gives 0.0037.
    const double shots = static_cast<double>(c.shots);
    row.blossom_ler = static_cast<double>(row.blossom_errors) / shots;
    row.velmor_ler = static_cast<double>(row.velmor_errors) / shots;
    return row;
}

std::vector<LerRow> run_ler_suite() {
    std::vector<LerRow> rows;
    for (const LerCase& c : ler_cases()) {
        stop_point();
        rows.push_back(run_ler_case(c));
    }
    return rows;
}

ReportJson ler_row_json(const LerRow& r) {
    ReportJson j = ReportJson::object();
    j["name"] = r.name;
    j["distance"] = r.distance;
    j["phys_error"] = r.phys_error;
    j["shots"] = r.shots;
    j["velmor_ler"] = r.velmor_ler;
    j["blossom_ler"] = r.blossom_ler;
    j["velmor_errors"] = r.velmor_errors;
    j["blossom_errors"] = r.blossom_errors;
    j["noise_model"] = r.noise_model;
    return j;
}

ReportJson ler_rows_json(const std::vector<LerRow>& rows) {
    ReportJson a = ReportJson::array();
    for (const LerRow& row : rows) a.push_back(ler_row_json(row));
    return a;
}

}  // namespace velmor
