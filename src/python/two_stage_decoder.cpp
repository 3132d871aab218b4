// TwoStageDecoder: X checks decoded first, then the Z checks adjusted by the
// first correction; each stage chosen by a stage choice.
#include "composite/two_stage.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<TwoStageCore>;
// Hands back the TwoStageCore stored in the Python object's record as a const reference, so the
// methods below can only read it.
inline const TwoStageCore& core(PyObject* self) { return record_of<TwoStageCore>(self); }
// The access flag that run_method checks before it runs a method body; both methods below ask for
// SharedAccess.
inline AccessFlag& flag(PyObject* self) { return flag_of<TwoStageCore>(self); }

// A stage choice, lower-cased with the interpreter's full Unicode rules (the
// core then only has ASCII left to fold).
bool conv_stage_choice(PyObject* o, const char* name, const char* fallback, std::string* out) {
    // The converted text is held here so it can be rebuilt as a Python str and lower-cased by the
    // interpreter.
    std::string text;
    // An omitted argument reaches here as null and takes the fallback exactly as given, with no
    // lower-casing; an omitted x_decoder becomes "blossom".
    if (o == nullptr) {
        *out = fallback;
        return true;
    }
    // When conversion fails, the Python error is already set, so returning false is enough for
    // construct to return null.
    if (!conv_str(o, name, &text)) return false;
    // PyUnicode_FromStringAndSize decodes the bytes as UTF-8 and uses the explicit length, so
    // embedded NUL bytes are kept rather than ending the text early.
    OwnedRef exact(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!exact) return false;
    // Calls str.lower() with no arguments; a failing call leaves its exception set and the choice
    // is refused.
    OwnedRef lower(PyObject_CallMethod(exact.get(), "lower", nullptr));
    if (!lower) return false;
    Py_ssize_t size;
    // The UTF-8 buffer belongs to `lower` and is freed with it at the end of this scope, so it is
    // copied into out first.
    const char* s = PyUnicode_AsUTF8AndSize(lower.get(), &size);
    if (!s) return false;
    out->assign(s, static_cast<size_t>(size));
    return true;
}

// ---- constructor -------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Five parameters in call order; the count 2 lines up with the class text, where only
    // check_to_qubits and check_types have no default.
    static const Signature sig{
        "TwoStageDecoder.__new__", {"check_to_qubits", "check_types", "n_qubits", "x_decoder", "z_decoder"}, 2};
    // Filled by parse_tuple_args in the order of sig and read by index below: 0 checks, 1 types, 2
    // n_qubits, 3 and 4 the stage choices.
    PyObject* a[5];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::vector<uint8_t> types;
        std::optional<uint64_t> n_qubits;
        std::string x_choice, z_choice;
        // The conversions run in argument order and stop at the first failure, so the error names
        // the earliest bad argument.
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_bool_vec(a[1], "check_types", &types) ||
            !conv_opt_u64(a[2], "n_qubits", &n_qubits) ||
            !conv_stage_choice(a[3], "x_decoder", "blossom", &x_choice) ||
            !conv_stage_choice(a[4], "z_decoder", "blossom", &z_choice))
            return nullptr;
        // Stage names and the shape of the checks are not checked here; any error text the builder
        // returns becomes a ValueError.
        auto built = build_two_stage_decoder(checks, types, n_qubits, x_choice, z_choice);
        if (!built) return raise_value_error(built.error());
        // The core goes on the heap for the wrapper; the class table pairs this with
        // object_dealloc<TwoStageCore>.
        return wrap_record(type, new TwoStageCore(std::move(built).value()));
    });
}

// ---- methods -------------------------------------------------------------------

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    // Shared access is enough because decoding only reads the core; each call works in its own
    // scratch and output.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // The read hold is taken right after conversion and before any check reads the array.
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const TwoStageCore& c = core(self);
        // Contiguity is checked before the length, so a strided array is reported as
        // non-contiguous even when its length is wrong.
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        // With 10 checks, a syndrome of 9 bytes raises "Syndrome length mismatch: 9 != 10".
        if (syn.len != c.n_checks())
            return raise_value_error("Syndrome length mismatch: " + std::to_string(syn.len) +
                                     " != " + std::to_string(c.n_checks()));
        // The true argument asks for a zero-filled output, so any qubit the decoder leaves
        // untouched reads as 0.
        OwnedRef out(new_u8_1d(c.n_qubits, true));
        if (!out) return nullptr;
        // A fresh scratch is made on each call; this single-shot path keeps no warm state between
        // calls.
        TwoStageScratch scratch;
        two_stage_decode_into(c, {syn.ptr<uint8_t>(), syn.len}, scratch,
                              {u8_data(out.get()), static_cast<size_t>(c.n_qubits)});
        return out.release();
    });
}

// Same checks as decode, but over a 2-D array holding one syndrome per row.
PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const TwoStageCore& c = core(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // check_batch_width raises its own error, so a bad width only needs a null return here.
        if (!check_batch_width(syn, c.n_checks())) return nullptr;
        // Once the width is checked, syn.len equals batch × n_checks, and the input span covers
        // every row.
        const size_t batch = static_cast<size_t>(syn.dims[0]);
        // Zero-filled, like decode; for 3 shots and 5 qubits it is a 3 × 5 array of 15 bytes.
        OwnedRef out(new_u8_2d(batch, c.n_qubits, true));
        if (!out) return nullptr;
        {
            // The GIL is released only around the decode. The output array and the read holds stay
            // alive across it, and no Python object is touched inside.
            ReleaseGil nogil;
            // Row i of the input maps to output bytes [i × n_qubits, (i + 1) × n_qubits); with 5
            // qubits, row 1 fills bytes 5 to 9.
            two_stage_decode_rows(c, {syn.ptr<uint8_t>(), syn.len}, batch,
                                  {u8_data(out.get()), batch * static_cast<size_t>(c.n_qubits)});
        }
        return out.release();
    });
}

// ---- properties ----------------------------------------------------------------

PyGetSetDef getset[] = {
    {"n_qubits", get_member<TwoStageCore, &TwoStageCore::n_qubits>, nullptr, nullptr, nullptr},
    {"n_checks", get_member<TwoStageCore, &TwoStageCore::n_checks>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Null-terminated method table read by the type machinery; both entries use the fastcall
// convention.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode($self, syndrome)",
                "Decode a single syndrome (NumPy array).\n\n"
                "Returns the correction as a uint8 NumPy array of length n_qubits, like every other\n"
                "decoder family, rather than a bytes object.")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)",
                "Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\n"
                "Reuses one [`TwoStageScratch`] across the batch, so both matching stages\n"
                "run heap-free after the first shot.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(TwoStageDecoder)

const ClassDef TwoStageDecoder_class = {
    "TwoStageDecoder",
    "TwoStageDecoder(check_to_qubits, check_types, n_qubits=None, x_decoder=\"blossom\", z_decoder=\"blossom\")",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<TwoStageCore>,
    methods,
    getset,
};
PyObject* TwoStageDecoder_type_cache = nullptr;

}  // namespace velmor::py
