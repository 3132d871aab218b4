// AmbiguityClusterDecoder: min-sum BP, then a repair of each cluster of
// qubits whose beliefs stay near zero.
#include <string>

#include "bp/ambig_cluster.h"
#include "common/fmt.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<AmbiguityClusterCore>;
// core_of returns the native decoder record held in the Python object; flag returns the access
// flag handed to run_method.
inline const AmbiguityClusterCore& core_of(PyObject* self) { return record_of<AmbiguityClusterCore>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<AmbiguityClusterCore>(self); }

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"AmbiguityClusterDecoder.__new__",
                               {"check_to_qubits", "n_qubits", "error_rate", "ambig_threshold", "max_cluster_size"},
                               1};
    // A null entry after parse_tuple_args marks an argument that was not given, which keeps the
    // default set below.
    PyObject* a[5];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        // These defaults match the signature in the class docstring.
        double error_rate = 0.05, ambig_threshold = 0.5;
        uint64_t max_cluster_size = 12;
        // None is a value only for n_qubits; the others refuse it like any non-number.
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            (a[2] && !conv_f64(a[2], "error_rate", &error_rate)) ||
            (a[3] && !conv_f64(a[3], "ambig_threshold", &ambig_threshold)) ||
            (a[4] && !conv_u64(a[4], "max_cluster_size", &max_cluster_size)))
            return nullptr;
        // The record goes to wrap_record, and the class registers
        // object_dealloc<AmbiguityClusterCore> as its deallocator.
        auto* core = new AmbiguityClusterCore(
            build_ambig_cluster_core(std::move(checks), n_qubits, error_rate, ambig_threshold, max_cluster_size));
        return wrap_record(type, core);
    });
}


PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    // Shared access suffices here: decode only reads the core and gives each call its own scratch.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // holds.read keeps the syndrome buffer readable for the rest of the call.
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const AmbiguityClusterCore& core = core_of(self);
        // Contiguity is checked before length; a length-3 syndrome for 4 checks raises "Syndrome
        // length mismatch: 3 != 4".
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        if (syn.len != core.n_checks)
            return raise_value_error("Syndrome length mismatch: " + std::to_string(syn.len) +
                                     " != " + std::to_string(core.n_checks));
        // One output byte per qubit, filled entirely by the decode.
        OwnedRef out(new_u8_1d(core.n_qubits, false));
        if (!out) return nullptr;
        {
            // The scratch exists only for this single decode.
            AmbigScratch scratch;
            ambig_cluster_decode(core, {syn.ptr<uint8_t>(), syn.len}, scratch, {u8_data(out.get()), core.n_qubits});
        }
        return out.release();
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_any(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const AmbiguityClusterCore& core = core_of(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // conv_u8_any accepts any number of dimensions, so 2-D and the row width are both checked
        // here.
        if (syn.ndim != 2 || static_cast<uint64_t>(syn.dims[1]) != core.n_checks) {
            return raise_value_error("Expected shape (batch, " + std::to_string(core.n_checks) + "), got " +
                                     format_list(syn.shape()));
        }
        const uint64_t shots = static_cast<uint64_t>(syn.dims[0]);
        const uint64_t nc = core.n_checks, nq = core.n_qubits;
        OwnedRef out(new_u8_2d(shots, nq, false));
        if (!out) return nullptr;
        {
            // Only raw buffers are touched inside this block, so the interpreter lock can be
            // released.
            ReleaseGil nogil;
            AmbigScratch scratch;  // one for the whole batch
            const uint8_t* in = syn.ptr<uint8_t>();
            uint8_t* dst = u8_data(out.get());
            // Row j reads syndrome bytes from j * nc and writes corrections from j * nq: with nc =
            // 4 and nq = 6, row 2 reads bytes 8 to 11 and writes bytes 12 to 17.
            for (uint64_t j = 0; j < shots; ++j)
                ambig_cluster_decode(core, {in + j * nc, static_cast<size_t>(nc)}, scratch,
                                     {dst + j * nq, static_cast<size_t>(nq)});
        }
        return out.release();
    });
}


// The table ends with an all-null entry.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Both attributes are read-only, since no setter is given.
PyGetSetDef getset[] = {
    {"n_checks", get_member<AmbiguityClusterCore, &AmbiguityClusterCore::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<AmbiguityClusterCore, &AmbiguityClusterCore::n_qubits>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(AmbiguityClusterDecoder)

const ClassDef AmbiguityClusterDecoder_class = {
    "AmbiguityClusterDecoder",
    "AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, "
    "max_cluster_size=12)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<AmbiguityClusterCore>,
    methods,
    getset,
};
PyObject* AmbiguityClusterDecoder_type_cache = nullptr;

}  // namespace velmor::py
