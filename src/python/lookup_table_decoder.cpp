// LookupTableDecoder: a table of precomputed union-find corrections for the
// syndromes of low-weight errors, with the union-find decoder behind it.
#include <string>

#include "bp/lookup_table.h"
#include "common/fmt.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<LookupTableCore>;
inline LookupTableCore& core_of(PyObject* self) { return record_of<LookupTableCore>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<LookupTableCore>(self); }

// Both arguments must be passed. n_qubits is read as an optional and forwarded unchanged to
// build_lookup_table_decoder.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"LookupTableDecoder.__new__", {"check_to_qubits", "n_qubits"}, 2};
    PyObject* a[2];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits))
            return nullptr;
        auto built = build_lookup_table_decoder(std::move(checks), n_qubits);
        // A build error text becomes a ValueError. On success the core is moved out of the result
        // rather than copied.
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new LookupTableCore(std::move(built).value()));
    });
}

// Exclusive access, because filling the table changes the core. table_size reports the result
// afterwards.
PyObject* build_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"build_table", {"max_entries"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        uint64_t max_entries;
        if (!conv_u64(a[0], "max_entries", &max_entries)) return nullptr;
        lookup_build_table(core_of(self), max_entries);
        Py_RETURN_NONE;
    });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    // Decoding only reads the core, which is bound const below, so shared access lets several
    // decodes of one object run together.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const LookupTableCore& core = core_of(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        if (syn.len != core.n_checks)
            return raise_value_error("Syndrome length mismatch: " + std::to_string(syn.len) +
                                     " != " + std::to_string(core.n_checks));
        OwnedRef out(new_u8_1d(core.n_qubits, false));
        if (!out) return nullptr;
        {
            // A fresh scratch is made for each call, so concurrent shared callers never share
            // scratch state through the const core.
            UfScratch scratch;  // a hit never touches it
            lookup_decode_into(core, {syn.ptr<uint8_t>(), syn.len}, scratch, {u8_data(out.get()), core.n_qubits});
        }
        return out.release();
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // conv_u8_2d already fixes the rank at two, so check_batch_width only has to compare
        // dims[1] with n_checks. When they differ, it returns false with the exception already
        // set.
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const LookupTableCore& core = core_of(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        if (!check_batch_width(syn, core.n_checks)) return nullptr;
        const uint64_t shots = static_cast<uint64_t>(syn.dims[0]);
        OwnedRef out(new_u8_2d(shots, core.n_qubits, false));
        if (!out) return nullptr;
        {
            // The GIL is released for the whole batch. Only the const core and the two raw spans
            // are touched in this scope.
            ReleaseGil nogil;
            // Every shot is there: the zero fill for short data is never reached.
            lookup_decode_batch_into(core, {syn.ptr<uint8_t>(), syn.len}, shots,
                                     {u8_data(out.get()), static_cast<size_t>(shots * core.n_qubits)});
        }
        return out.release();
    });
}


PyMethodDef methods[] = {
    {"build_table", VELMOR_FASTCALL(build_table), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("build_table($self, max_entries)", "Build the lookup table by enumerating errors up to `max_entries`.")},
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode($self, syndrome)", "Decode a single syndrome (NumPy array).")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "Batch decode (NumPy 2D array, shape (batch, n_checks)).")},
    {nullptr, nullptr, 0, nullptr},
};

// All three are plain member reads with no setter. table_size is read at the moment of access, so
// it changes after build_table.
PyGetSetDef getset[] = {
    {"n_checks", get_member<LookupTableCore, &LookupTableCore::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<LookupTableCore, &LookupTableCore::n_qubits>, nullptr, nullptr, nullptr},
    {"table_size", get_member<LookupTableCore, &LookupTableCore::table_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(LookupTableDecoder)

const ClassDef LookupTableDecoder_class = {
    "LookupTableDecoder",
    "LookupTableDecoder(check_to_qubits, n_qubits)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<LookupTableCore>,
    methods,
    getset,
};
PyObject* LookupTableDecoder_type_cache = nullptr;

}  // namespace velmor::py
