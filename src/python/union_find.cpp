// UnionFindDecoder and FastUnionFindDecoder: one implementation, with the
// points where the two classes differ gathered in a small record.
#include <cstring>

#include "common/checked.h"
#include "common/fmt.h"

#include "core/batch.h"
#include "core/decoder.h"
#include "core/decoding_graph.h"
#include "core/metrics.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

// The fields that differ between the two classes. All other code is shared, and these values pick
// the error wording and the batch timing path.
struct UfFlavour {
    const char* class_name;
    const char* decode_not_contiguous;      // "{}" is the contiguity text
    // Same "{}" substitution as decode_not_contiguous, used when batch_decode gets a
    // non-contiguous array.
    const char* batch_not_contiguous;
    // Also selects the shorter wording in decode_length_message and flat_corrections_message.
    bool fast;                              // fast_batch_decode, timed around the GIL release
};

// The plain class uses the wordier messages and times its batch decode inside the GIL release.
constexpr UfFlavour kPlain{"UnionFindDecoder", "Invalid syndrome array: {}", "Invalid syndromes array: {}", false};
// The fast class uses the shorter messages and its own batch routine.
constexpr UfFlavour kFast{"FastUnionFindDecoder", "Invalid syndrome: {}", "Invalid syndromes: {}", true};

using Obj = Object<DecodingGraph>;
// Mutable reference, because set_edge_weights changes the graph in place; the decode methods bind
// it as const.
inline DecodingGraph& graph(PyObject* self) { return record_of<DecodingGraph>(self); }
// One flag per object arbitrates shared decode calls against the exclusive weight update.
inline AccessFlag& flag(PyObject* self) { return flag_of<DecodingGraph>(self); }

// For 9 bytes against 10 checks, the fast class says "Syndrome length mismatch: 9 != 10" and the
// plain class says "Syndrome length (9) does not match n_checks (10)".
std::string decode_length_message(const UfFlavour& f, size_t len, uint64_t n_checks) {
    if (f.fast) return "Syndrome length mismatch: " + std::to_string(len) + " != " + std::to_string(n_checks);
    return "Syndrome length (" + std::to_string(len) + ") does not match n_checks (" + std::to_string(n_checks) + ")";
}

// `want` arrives as decimal text because the expected size is computed in 128 bits; only the plain
// wording also shows n_qubits.
std::string flat_corrections_message(const UfFlavour& f, const std::string& want, uint64_t shots, uint64_t n_qubits,
                                     size_t got) {
    if (f.fast)
        return "Expected " + want + " bytes for " + std::to_string(shots) + " shots, got " +
               std::to_string(got);
    return "Expected " + want + " bytes for " + std::to_string(shots) + " shots × " +
           std::to_string(n_qubits) + " qubits, got " + std::to_string(got);
}

// ---- constructor -------------------------------------------------------------

PyObject* construct(const UfFlavour& f, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The parameter list is static and shared. The Signature is built on each call because its
    // name depends on the flavour; the 1 lines up with check_to_qubits being the only parameter
    // with no default in the class text.
    static const std::vector<const char*> params{"check_to_qubits", "n_qubits", "hyperedge_policy", "edge_weights"};
    const Signature sig{f.fast ? "FastUnionFindDecoder.__new__" : "UnionFindDecoder.__new__", params, 1};
    PyObject* a[4];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        std::optional<std::string> policy_text;
        std::optional<std::vector<double>> weights;
        // Converted in argument order, stopping at the first failure.
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_opt_str(a[2], "hyperedge_policy", &policy_text) ||
            !conv_opt_f64_vec(a[3], "edge_weights", &weights))
            return nullptr;
        // Reject is used when hyperedge_policy is omitted or None.
        HyperedgePolicy policy = HyperedgePolicy::Reject;
        if (policy_text) {
            // Unknown policy text becomes a ValueError carrying the parser's message.
            auto p = parse_hyperedge_policy(*policy_text);
            if (!p) return raise_value_error(p.error());
            policy = *p;
        }
        // The builder depends only on whether weights were given, not on the flavour; checks is
        // moved and not used afterwards.
        auto built = weights ? build_uf_decoder(std::move(checks), n_qubits, policy, *weights)
                             : new_fast_uf_decoder(std::move(checks), n_qubits, policy);
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new DecodingGraph(std::move(built).value()));
    });
}

// ---- methods -------------------------------------------------------------------

PyObject* set_edge_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"set_edge_weights", {"edge_weights"}, 1};
    // Exclusive access, because the weights are replaced in place; this excludes decode calls that
    // hold the same flag as shared.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        std::vector<double> weights;
        if (!conv_f64_vec(a[0], "edge_weights", &weights)) return nullptr;
        // The setter validates the weights against the graph; a rejection becomes ValueError and
        // the method returns None on success.
        auto s = set_graph_edge_weights(graph(self), weights);
        if (!s) return raise_value_error(s.error());
        Py_RETURN_NONE;
    });
}

PyObject* decode(const UfFlavour& f, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const DecodingGraph& g = graph(self);
        // The message template comes from the flavour, so the two classes word this error
        // differently.
        if (!syn.contiguous) return raise_not_contiguous(f.decode_not_contiguous);
        if (syn.len != g.n_checks) return raise_value_error(decode_length_message(f, syn.len, g.n_checks));
        // Zero-filled output of n_qubits bytes.
        OwnedRef out(new_u8_1d(g.n_qubits, true));
        if (!out) return nullptr;
        // Times only the decode; record_decode then counts one shot with its elapsed microseconds.
        Stopwatch clock;
        ThreadUfScratch scratch;  // the thread's warm record
        // No status is returned here, so nothing follows but recording and returning the array.
        decode_into_verified(g, {syn.ptr<uint8_t>(), syn.len}, *scratch, {u8_data(out.get()), g.n_qubits});
        record_decode(1, clock.elapsed_us());
        return out.release();
    });
}

// Listed only in the plain method table, so it always uses the plain wording (kPlain) for the
// length message.
PyObject* decode_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_into", {"syndrome", "correction"}, 2};
    return run_method<SharedAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn, cor;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        // The correction needs a write hold, since the result is written into it.
        if (!conv_u8_1d(a[1], "correction", &cor) || !holds.write(cor)) return nullptr;
        const DecodingGraph& g = graph(self);
        // Checks run in a fixed order: syndrome contiguity, syndrome length, correction
        // contiguity, correction length.
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome array: {}");
        if (syn.len != g.n_checks) return raise_value_error(decode_length_message(kPlain, syn.len, g.n_checks));
        if (!cor.contiguous) return raise_not_contiguous("Invalid correction array: {}");
        // With 7 qubits and a 6-byte buffer this raises "Correction buffer length (6) does not
        // match n_qubits (7)".
        if (cor.len != g.n_qubits)
            return raise_value_error("Correction buffer length (" + std::to_string(cor.len) +
                                     ") does not match n_qubits (" + std::to_string(g.n_qubits) + ")");
        Stopwatch clock;
        // Inputs were validated above, so a failing status is raised with raise_internal rather
        // than ValueError, and nothing is recorded.
        auto s = uf_decode_into_checked(g, {syn.ptr<uint8_t>(), syn.len}, {cor.ptr<uint8_t>(), cor.len});
        if (!s) return raise_internal(s.error());
        record_decode(1, clock.elapsed_us());
        Py_RETURN_NONE;
    });
}

PyObject* batch_decode(const UfFlavour& f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const DecodingGraph& g = graph(self);
        if (!syn.contiguous) return raise_not_contiguous(f.batch_not_contiguous);
        // check_batch_width sets its own error on a width mismatch.
        if (!check_batch_width(syn, g.n_checks)) return nullptr;
        const size_t batch = static_cast<size_t>(syn.dims[0]);
        const std::span<const uint8_t> in{syn.ptr<uint8_t>(), syn.len};
        // Every row is written by the task that decodes it: no zero fill first.
        OwnedRef out(new_u8_2d(batch, g.n_qubits, false));
        if (!out) return nullptr;
        const std::span<uint8_t> rows{u8_data(out.get()), batch * static_cast<size_t>(g.n_qubits)};
        Status status;
        // The fast path starts the clock before the GIL is released, so its time also covers the
        // release and reacquire; the plain path times only the decode.
        if (f.fast) {
            Stopwatch clock;
            {
                ReleaseGil nogil;
                // The status is only inspected after the lock is taken back.
                status = fast_batch_decode_into(g, in, batch, rows);
            }
            // Counts all batch shots, e.g. 1000 rows record 1000 shots.
            record_decode(batch, clock.elapsed_us());
        } else {
            double elapsed;
            {
                ReleaseGil nogil;
                Stopwatch clock;
                status = uf_batch_decode_into(g, in, batch, rows);
                elapsed = clock.elapsed_us();
            }
            // Recorded under the lock: a thread parked at interpreter exit never
            // reaches the process-wide window while statics are destroyed.
            record_decode(batch, elapsed);
        }
        // Recording happens before this check, so a failed batch is still counted; the unfilled
        // output is dropped with `out`.
        if (!status) return raise_internal(status.error());
        return out.release();
    });
}

// Shared checks of the two flat methods: syndromes, num_shots, stride.
struct FlatArgs {
    // The syndrome bytes: num_shots rows, each stride bytes apart.
    ArrayView syn;
    // Shot count as given by the caller, checked by check_flat against the array length.
    uint64_t num_shots = 0;
    // Bytes between the starts of consecutive shots; only the first n_checks of each are read.
    uint64_t stride = 0;
};

// Builds the decimal text by taking the last digit with % 10 and putting it in front; 305 gives
// "5", then "05", then "305". The do-while makes 0 give "0". std::to_string has no overload for
// this type.
std::string u128_text(unsigned __int128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v);
    return digits;
}

// Converts in argument order and takes the read hold on syndromes at once; the first failure stops
// the chain with the error set.
bool convert_flat(PyObject* const* a, ArrayHolds& holds, FlatArgs* out) {
    return conv_u8_1d(a[0], "syndromes", &out->syn) && holds.read(out->syn) &&
           conv_u64(a[1], "num_shots", &out->num_shots) && conv_u64(a[2], "stride", &out->stride);
}

// Raises the error itself and returns false, so callers just return null.
bool check_flat(const DecodingGraph& g, const FlatArgs& fa) {
    if (!fa.syn.contiguous) {
        raise_not_contiguous("Invalid syndromes array: {}");
        return false;
    }
    // Length, then stride >= n_checks: refused before anything is allocated or written.
    auto s = check_strided_batch(g.n_checks, fa.syn.len, fa.num_shots, fa.stride);
    // The helper's message becomes a ValueError.
    if (!s) {
        raise_value_error(s.error());
        return false;
    }
    return true;
}

PyObject* decode_batch_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_batch_flat", {"syndromes", "num_shots", "stride"}, 3};
    return run_method<SharedAccess, 3>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        const DecodingGraph& g = graph(self);
        ArrayHolds holds;
        FlatArgs fa;
        if (!convert_flat(a, holds, &fa) || !check_flat(g, fa)) return nullptr;
        // An output of num_shots × n_qubits bytes that would not fit in 64 bits is refused as
        // MemoryError before anything is allocated.
        auto bytes = checked_mul<uint64_t>(fa.num_shots, g.n_qubits);
        if (!bytes) return PyErr_NoMemory();
        // Not zero-filled: per the method text, the decoder writes every byte.
        OwnedRef out(new_u8_1d(*bytes, false));
        if (!out) return nullptr;
        Status status;
        double elapsed;
        {
            ReleaseGil nogil;
            Stopwatch clock;
            // Reads each shot at offsets i × stride and writes it at i × n_qubits in the new
            // vector.
            status = decode_strided_into(g, {fa.syn.ptr<uint8_t>(), fa.syn.len}, fa.stride, {u8_data(out.get()), *bytes});
            elapsed = clock.elapsed_us();
        }
        // Shots are recorded even if the status below reports failure.
        record_decode(fa.num_shots, elapsed);
        if (!status) {
            return raise_internal(status.error());
        }
        return out.release();
    });
}

PyObject* decode_batch_into_flat(const UfFlavour& f, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    static const Signature sig{"decode_batch_into_flat", {"syndromes", "num_shots", "stride", "corrections"}, 4};
    return run_method<SharedAccess, 4>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        const DecodingGraph& g = graph(self);
        ArrayHolds holds;
        FlatArgs fa;
        // Conversions come first, in argument order, then the checks.
        ArrayView cor;
        // check_flat runs after the corrections conversion, so a bad corrections argument is
        // reported before any length or stride error.
        if (!convert_flat(a, holds, &fa) || !conv_u8_1d(a[3], "corrections", &cor) || !holds.write(cor) ||
            !check_flat(g, fa))
            return nullptr;
        if (!cor.contiguous) return raise_not_contiguous("Invalid corrections array: {}");
        // Both factors fit in 64 bits, so the 128-bit product cannot overflow; 4 shots × 7 qubits
        // needs exactly 28 bytes.
        unsigned __int128 want = static_cast<unsigned __int128>(fa.num_shots) * g.n_qubits;
        if (want != cor.len)
            return raise_value_error(flat_corrections_message(f, u128_text(want), fa.num_shots, g.n_qubits, cor.len));
        Status status;
        double elapsed;
        {
            ReleaseGil nogil;
            Stopwatch clock;
            // Writes straight into the caller's buffer, whose length now equals num_shots ×
            // n_qubits.
            status = decode_strided_into(g, {fa.syn.ptr<uint8_t>(), fa.syn.len}, fa.stride, {cor.ptr<uint8_t>(), cor.len});
            elapsed = clock.elapsed_us();
        }
        record_decode(fa.num_shots, elapsed);
        // On failure the caller's buffer may already hold partial output.
        if (!status) return raise_internal(status.error());
        Py_RETURN_NONE;
    });
}

// ---- properties ----------------------------------------------------------------

PyGetSetDef getset[] = {
    {"n_checks", get_member<DecodingGraph, &DecodingGraph::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<DecodingGraph, &DecodingGraph::n_qubits>, nullptr, nullptr, nullptr},
    {"is_weighted", get_member<DecodingGraph, &DecodingGraph::is_weighted>, nullptr, "True iff this decoder grows with per-mechanism weights (UF-01).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- the two method tables -------------------------------------------------------

template <const UfFlavour& F>
struct Methods {
    // The flavour is bound as a template reference parameter, giving plain functions for the C
    // tables; each of kPlain and kFast gets its own instantiation.
    static PyObject* new_(PyTypeObject* t, PyObject* args, PyObject* kw) { return construct(F, t, args, kw); }
    static PyObject* decode_(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
        return decode(F, s, a, n, k);
    }
    static PyObject* batch_(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
        return batch_decode(F, s, a, n, k);
    }
    static PyObject* into_flat_(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
        return decode_batch_into_flat(F, s, a, n, k);
    }
};

// One docstring shared by both tables.
constexpr const char* kSetEdgeWeightsDoc =
    VELMOR_DOC("set_edge_weights($self, edge_weights)", "Replace the per-mechanism weights in place (no graph rebuild).");

// Plain table: the only one with decode_into, and the only one whose entries carry longer texts.
PyMethodDef plain_methods[] = {
    {"set_edge_weights", VELMOR_FASTCALL(set_edge_weights), VELMOR_FASTCALL_FLAGS, kSetEdgeWeightsDoc},
    {"decode", VELMOR_FASTCALL(Methods<kPlain>::decode_), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"decode_into", VELMOR_FASTCALL(decode_into), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_into($self, syndrome, correction)",
                "Zero-copy variant of `decode`: writes the correction into an array the caller owns,\n"
                "for hot loops that reuse one output buffer.\n\n"
                "`correction` must be a writable, contiguous uint8 array of length `n_qubits`;\n"
                "a shape or length mismatch raises ValueError.")},
    {"batch_decode", VELMOR_FASTCALL(Methods<kPlain>::batch_), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {"decode_batch_flat", VELMOR_FASTCALL(decode_batch_flat), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_batch_flat($self, syndromes, num_shots, stride)",
                "Decode a flat batch: `syndromes` holds num_shots × stride contiguous bytes, shot i's\n"
                "n_checks meaningful bytes starting at offset i × stride. Returns a 1-D uint8 vector of\n"
                "num_shots × n_qubits bytes, shot i's correction at [i × n_qubits, (i + 1) × n_qubits).\n\n"
                "The stride lets callers pad rows for alignment (for example to 64 bytes); stride ==\n"
                "n_checks is the tight layout. The output is not zero-filled first: the decoder writes\n"
                "every byte.")},
    {"decode_batch_into_flat", VELMOR_FASTCALL(Methods<kPlain>::into_flat_), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)",
                "Decode a flat batch into a caller buffer.\n\n"
                "syndromes: C-contiguous uint8 array of num_shots × stride bytes (shot i at i × stride).\n"
                "num_shots: number of shots.\n"
                "stride: bytes between consecutive shots (>= n_checks).\n"
                "corrections: writable, C-contiguous uint8 array of num_shots × n_qubits bytes; every\n"
                "byte is rewritten.")},
    {nullptr, nullptr, 0, nullptr},
};

// Fast table: the same methods as the plain one except decode_into, which it lacks;
// set_edge_weights and decode_batch_flat are the same functions in both tables.
PyMethodDef fast_methods[] = {
    {"set_edge_weights", VELMOR_FASTCALL(set_edge_weights), VELMOR_FASTCALL_FLAGS, kSetEdgeWeightsDoc},
    {"decode", VELMOR_FASTCALL(Methods<kFast>::decode_), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"batch_decode", VELMOR_FASTCALL(Methods<kFast>::batch_), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {"decode_batch_flat", VELMOR_FASTCALL(decode_batch_flat), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_batch_flat($self, syndromes, num_shots, stride)", "")},
    {"decode_batch_into_flat", VELMOR_FASTCALL(Methods<kFast>::into_flat_), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(UnionFindDecoder)
VELMOR_DECLARE_CLASS(FastUnionFindDecoder)

const ClassDef UnionFindDecoder_class = {
    "UnionFindDecoder",
    "UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
    nullptr,
    sizeof(Obj),
    Methods<kPlain>::new_,
    object_dealloc<DecodingGraph>,
    plain_methods,
    getset,
};
PyObject* UnionFindDecoder_type_cache = nullptr;

// Shares object size, deallocation and properties with UnionFindDecoder; only the constructor
// wrapper and method table differ.
const ClassDef FastUnionFindDecoder_class = {
    "FastUnionFindDecoder",
    "FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
    nullptr,
    sizeof(Obj),
    Methods<kFast>::new_,
    object_dealloc<DecodingGraph>,
    fast_methods,
    getset,
};
PyObject* FastUnionFindDecoder_type_cache = nullptr;

}  // namespace velmor::py
