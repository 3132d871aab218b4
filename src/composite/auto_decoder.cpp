/*
 * Picks and drives the automatic decoder's backend. build_auto_decoder records the code's sizes,
 * walks its rule in order and stores the first backend that applies together with its Kind.
 * auto_decode and the batch functions switch on that Kind and take the matching alternative of the
 * variant, so the two must be set together. Batch input is length-checked before any backend runs,
 * and strided input with a wider stride is compacted to rows of n_checks bytes.
 * auto_strided_contract checks a caller's array shape and alignment before a strided call.
 */
#include "composite/auto_decoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/checked.h"
#include "core/check_lists.h"
#include "core/aligned_buffer.h"
#include "core/batch.h"
#include "core/decoder.h"

namespace velmor {
namespace {

using Kind = AutoBackend::Kind;

// A failure no caller can cause through the checked entry points (the
// matching builds refuse only a code without checks; the decodes only a
// length checked before) is an internal one.
template <class T>
T value_or_throw(Result<T>&& r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
}

AutoBackend sparse_backend(CheckLists checks, std::optional<uint64_t> n_qubits) {
    return {Kind::SparseBlossom, value_or_throw(build_sparse_blossom_decoder(std::move(checks), n_qubits, std::nullopt))};
}

void require_rows(std::span<const uint8_t> data, uint64_t rows, uint64_t stride, uint64_t n_checks) {
    // Zero rows need no bytes, so even an empty span passes.
    if (rows == 0) return;
    // The last row needs only its n_checks bytes.
    const auto before_last = checked_mul<uint64_t>(rows - 1, stride);
    // An overflowing size leaves need empty, which is reported as a short buffer. With 30 rows,
    // stride 64 and n_checks c, the buffer needs 29 x 64 + c bytes.
    const auto need = before_last ? checked_add<uint64_t>(*before_last, n_checks) : std::nullopt;
    if (!need || data.size() < *need)
        throw std::invalid_argument("auto batch: the buffer holds fewer than the given number of rows");
}

}  // namespace

std::string_view auto_backend_name(Kind kind) {
    switch (kind) {
        case Kind::FastUnionFind: return "FastUnionFind";
        case Kind::Blossom: return "Blossom";
        case Kind::SparseBlossom: return "SparseBlossom";
        case Kind::BpOsd: return "BP-OSD";
        case Kind::LookupTable: return "LookupTable";
        case Kind::CPUBatch: return "CPUBatch";
    }
    // Reached only for a value outside the enum.
    return "";
}

std::string auto_length_message(uint64_t length, uint64_t n_checks) {
    return "Syndrome length " + std::to_string(length) + " != n_checks " + std::to_string(n_checks);
}

Result<AutoDecoderCore> build_auto_decoder(CheckLists checks, std::optional<uint64_t> n_qubits, uint64_t distance,
                                           uint64_t batch_size, double noise_rate, bool is_qldpc) {
    AutoDecoderCore core;
    core.distance = distance;
    core.n_checks = checks.size();
    core.is_qldpc = is_qldpc;
    // Counted before checks is moved into a backend below.
    core.n_qubits = qubit_count(checks, n_qubits);

    if (is_qldpc) {
        // `>` is false for NaN, which therefore takes the floor too.
        const double rate = noise_rate > 1e-6 ? noise_rate : 1e-6;
        auto b = build_bposd_decoder(std::move(checks), n_qubits, BpMethod::exact, 0, rate);
        if (!b) return fail(b.error());
        core.backend = {Kind::BpOsd, std::move(b).value()};
        return core;
    }
    if (batch_size > 1024) {
        // checks is passed as an lvalue here, so it stays intact for the SparseBlossom fallback
        // when union-find refuses the code.
        auto g = new_uf_decoder(checks, n_qubits);
        if (g) {
            core.backend = {Kind::CPUBatch, std::move(g).value()};
        } else if (distance <= 12) {
            return fail(g.error());
        } else {
            core.backend = sparse_backend(std::move(checks), n_qubits);
        }
        return core;
    }
    if (distance <= 3 && core.n_qubits <= 16) {
        // Also passed without moving, so the union-find build can still use checks if the table's
        // build fails.
        if (auto t = build_lookup_table_decoder(checks, n_qubits)) {
            core.backend = {Kind::LookupTable, std::move(t).value()};
            return core;
        }
        auto g = new_uf_decoder(std::move(checks), n_qubits);
        if (!g) return fail(g.error());
        core.backend = {Kind::FastUnionFind, std::move(g).value()};
        return core;
    }
    // Distance 4 or 5 with low noise reaches Blossom here. A distance up to 3 with more than 16
    // qubits also falls through to this test.
    if (distance <= 5 && noise_rate < 0.05) {
        core.backend = {Kind::Blossom, value_or_throw(build_blossom_decoder(std::move(checks), n_qubits, std::nullopt))};
        return core;
    }
    if (distance <= 12) {
        auto g = new_uf_decoder(std::move(checks), n_qubits);
        if (!g) return fail(g.error());
        core.backend = {Kind::FastUnionFind, std::move(g).value()};
        return core;
    }
    core.backend = sparse_backend(std::move(checks), n_qubits);
    return core;
}

Result<std::vector<uint8_t>> auto_decode(const AutoDecoderCore& core, std::span<const uint8_t> syndrome) {
    // Some backends would read a short or long syndrome as zeros: refused for all alike.
    if (syndrome.size() != core.n_checks) return fail(auto_length_message(syndrome.size(), core.n_checks));
    const auto& d = core.backend.decoder;
    switch (core.backend.kind) {
        case Kind::FastUnionFind:
        // build_auto_decoder stores each Kind with its matching alternative. A core whose kind and
        // variant disagree would make std::get throw std::bad_variant_access.
        case Kind::CPUBatch: return value_or_throw(fast_decode(std::get<DecodingGraph>(d), syndrome));
        case Kind::Blossom: {
            const auto& b = std::get<BlossomDecoder>(d);
            // The Blossom decode takes the decoder and its graph as separate arguments.
            return blossom_decode(b, b.graph, syndrome);
        }
        case Kind::SparseBlossom: return value_or_throw(sparse_blossom_decode(std::get<SparseBlossomDecoder>(d), syndrome));
        case Kind::BpOsd: return bposd_decode(std::get<BpOsdCore>(d), syndrome);
        case Kind::LookupTable: return lookup_decode(std::get<LookupTableCore>(d), syndrome);
    }
    throw std::logic_error("unknown backend kind");
}

std::vector<uint8_t> auto_decode_batch(const AutoDecoderCore& core, std::span<const uint8_t> syndromes,
                                       uint64_t shots) {
    // Compact rows use a stride equal to n_checks. The length check comes before the empty-result
    // shortcut, so a short buffer throws even when n_qubits is 0.
    require_rows(syndromes, shots, core.n_checks, core.n_checks);
    if (core.n_qubits == 0 || shots == 0) return {};
    const auto& d = core.backend.decoder;
    switch (core.backend.kind) {
        case Kind::FastUnionFind:
        case Kind::CPUBatch: return value_or_throw(fast_batch_decode(std::get<DecodingGraph>(d), syndromes, shots));
        case Kind::Blossom: return value_or_throw(blossom_batch_decode(std::get<BlossomDecoder>(d), syndromes, shots));
        case Kind::SparseBlossom:
            return value_or_throw(sparse_blossom_batch_decode(std::get<SparseBlossomDecoder>(d), syndromes, shots));
        case Kind::BpOsd: return bposd_decode_batch_par(std::get<BpOsdCore>(d), syndromes, shots);
        case Kind::LookupTable: return lookup_decode_batch(std::get<LookupTableCore>(d), syndromes, shots);
    }
    throw std::logic_error("unknown backend kind");
}

std::vector<uint8_t> auto_decode_batch_strided(const AutoDecoderCore& core, std::span<const uint8_t> data,
                                               uint64_t rows, uint64_t stride) {
    if (stride < core.n_checks) throw std::invalid_argument("auto batch: stride is smaller than n_checks");
    require_rows(data, rows, stride, core.n_checks);
    // There is no padding to drop, so the caller's buffer is decoded without a copy.
    if (stride == core.n_checks) return auto_decode_batch(core, data, rows);
    const size_t n_checks = static_cast<size_t>(core.n_checks);
    const auto compact_bytes = checked_mul<uint64_t>(rows, core.n_checks);
    if (!compact_bytes) throw std::bad_alloc();
    std::vector<uint8_t> compact = zeroed_bytes(*compact_bytes);
    // r * stride stays within the size require_rows verified. Each row's first n_checks bytes are
    // copied into place and the padding is dropped.
    for (uint64_t r = 0; r < rows; ++r)
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(r * stride), n_checks,
                    compact.begin() + static_cast<std::ptrdiff_t>(r * n_checks));
    return auto_decode_batch(core, compact, rows);
}

Result<uint64_t> auto_strided_contract(uint64_t rows, uint64_t width, std::optional<uint64_t> stride,
                                       uint64_t n_checks, uintptr_t address, bool require_alignment) {
    // Without an explicit stride, the row width is used.
    const uint64_t s = stride.value_or(width);
    if (s != width)
        return fail("stride " + std::to_string(s) + " must equal the array's row width " + std::to_string(width));
    if (width < n_checks)
        return fail("stride " + std::to_string(s) + " is smaller than n_checks " + std::to_string(n_checks));
    if (require_alignment) {
        const std::string align = std::to_string(kAutoStrideAlign);
        // A null address passes because 0 is a multiple of 64. The message reports
        // address_alignment's boundary, which is 8 for 0x1008.
        if (address % kAutoStrideAlign != 0)
            return fail("require_alignment: buffer starts at a " + std::to_string(address_alignment(address)) +
                        "-byte boundary, not " + align +
                        ". Allocate with aligned_syndrome_buffer(), or pass require_alignment=False (unaligned "
                        "input decodes correctly).");
        // Checked only after the base address, so a misaligned base is reported first even when
        // the stride is also wrong.
        if (s % kAutoStrideAlign != 0)
            return fail("require_alignment: stride " + std::to_string(s) + " is not a multiple of " + align +
                        ", so only every " + align + "th row would start aligned. Use aligned_syndrome_buffer(" +
                        std::to_string(rows) + ", " + std::to_string(n_checks) + ") for a padded stride.");
    }
    return s;
}

}  // namespace velmor
