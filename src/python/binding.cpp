/*
 * Connects CPython and NumPy to the core library. It raises the module's exceptions, including an
 * InternalFailure type derived from BaseException. It matches positional and keyword arguments to
 * a Signature's slots, then converts each slot to C++ integers, floats, strings or vectors, adding
 * a note with the argument name when a conversion fails. It checks NumPy arrays and records the
 * byte range each borrowed array covers in a process-wide table, so a write that overlaps another
 * borrow is refused until the owning ArrayHolds is destroyed. It also builds result arrays, tracks
 * shared and exclusive access per object, checks which thread owns an object, creates cached heap
 * types, and takes the GIL back during interpreter shutdown.
 */
#include "python/binding.h"

#include "common/fmt.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace velmor::py {

// ---------------------------------------------------------------------------
// Exceptions

PyObject* internal_failure_type() {
    // Created once per process and kept alive for its remainder.
    static PyObject* type = nullptr;
    // If creation fails, type stays null and the next call tries again; the creation error stays
    // set for the caller.
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "velmor_decoder_v3.InternalFailure",
            "A broken invariant reached from input.  Derived from BaseException so that "
            "`except Exception` does not hide it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

// Returns std::nullptr_t so any function returning a pointer can end with `return raise(...)`.
std::nullptr_t raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

std::nullptr_t raise_value_error(const std::string& message) { return raise(PyExc_ValueError, message); }

std::nullptr_t raise_internal(const std::string& message) {
    PyObject* t = internal_failure_type();
    // When the exception type cannot be created, its creation error is left pending instead of the
    // message.
    if (!t) return nullptr;
    return raise(t, message);
}

// Only the Failure's message is used.
std::nullptr_t raise_failure(PyObject* type, const Failure& f) { return raise(type, f.message); }

// Does nothing when no exception is pending, so it is safe to call after any failed conversion.
void add_argument_note(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    // add_note needs a real exception instance, and a fetched value may still be a bare argument
    // or null until it is normalized.
    PyErr_NormalizeException(&type, &value, &tb);
    // Also stores the traceback on the instance, so it survives on the object itself after
    // normalization.
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note) {
        PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
        Py_DECREF(note);
        if (!r) {
            // A failing add_note must not replace the conversion's own error.
            PyErr_Clear();
        }
        Py_XDECREF(r);
    } else {
        PyErr_Clear();
    }
    // Puts back the same exception, now carrying the note; Restore takes over the three references
    // that Fetch handed out.
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
// Argument parsing

namespace {

// Always returns false so callers can write `return arity_error(...)`.
bool arity_error(const Signature& sig, Py_ssize_t nargs) {
    size_t max = sig.params.size();
    if (max == 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.name, nargs);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", sig.name, max,
                     nargs);
    }
    return false;
}

// Matches the key by exact UTF-8 comparison with the parameter names. A slot already filled
// positionally or by an earlier keyword counts as a duplicate: for params {a, b}, the call f(1,
// a=2) gives i=0 < nargs=1, which raises "multiple values for argument 'a'".
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name);
        return false;
    }
    const char* k = PyUnicode_AsUTF8(key);
    if (!k) return false;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        if (std::strcmp(k, sig.params[i]) == 0) {
            if (static_cast<Py_ssize_t>(i) < nargs || out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, k);
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.name, k);
    return false;
}

// Checks only the first n_required slots, so later parameters stay optional and may remain null.
bool check_required(const Signature& sig, PyObject** out) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < sig.n_required; ++i)
        if (!out[i]) missing.push_back(sig.params[i]);
    if (missing.empty()) return true;
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
        // Joins names the way Python does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
        if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        names.append("'").append(missing[i]).append("'");
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name, missing.size(),
                 missing.size() == 1 ? "" : "s", names.c_str());
    return false;
}

}  // namespace

// Vectorcall form: keyword values follow the positional ones in args, so kwnames[i] pairs with
// args[nargs + i]. out must hold sig.params.size() slots, and it receives borrowed pointers.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    size_t n = sig.params.size();
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    // Surplus positionals are rejected before anything is copied, so out is never written past its
    // size.
    if (static_cast<size_t>(nargs) > n) return arity_error(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nk; ++i)
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs, out)) return false;
    }
    return check_required(sig, out);
}

// Tuple and dict form, used by tp_new. args may be null, which counts as zero positionals.
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    size_t n = sig.params.size();
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<size_t>(nargs) > n) return arity_error(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next yields borrowed key and value references, so the slots stay valid only while
        // kwargs is alive.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(sig, key, value, nargs, out)) return false;
    }
    return check_required(sig, out);
}

// ---------------------------------------------------------------------------
// Converters

namespace {

// Returns false so `convert(...) || noted(name)` both annotates the error and passes the failure
// on.
bool noted(const char* name) {
    add_argument_note(name);
    return false;
}

// Integer conversion through __index__, unsigned 64 bits.  Negative values
// and values past 64 bits raise OverflowError with the interpreter's text.
bool index_to_u64(PyObject* o, uint64_t* out) {
    // Accepts int and any object with __index__; a float fails here with TypeError.
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    // -1 cast to unsigned is 2^64-1, a valid result, so only a pending error marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool index_to_u32(PyObject* o, uint32_t* out) {
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    int overflow = 0;
    // Reads as signed 64-bit with an overflow flag, then limits to 0..4294967295. For -1 there is
    // no flag and no error, so v < 0 gives OverflowError; for 2^70 the flag is set and v is -1.
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    // On overflow, v is -1 with no error pending, so the !overflow test sends that case on to the
    // range error below.
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow || v < 0 || v > 4294967295LL) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool float_of(PyObject* o, double* out) {
    // -1.0 is a legitimate value, so only PyErr_Occurred separates it from a failure.
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

}  // namespace

// The return sense is reversed: true means the object was a str and a TypeError is now set.
bool refuse_str(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return true;
    }
    return false;
}

bool require_sequence(PyObject* o) {
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
        return false;
    }
    return true;
}

bool u64_of(PyObject* o, uint64_t* out) { return index_to_u64(o, out); }
bool u32_of(PyObject* o, uint32_t* out) { return index_to_u32(o, out); }

// Goes through the 32-bit check first, so 300 and 2^40 both end in the same OverflowError text.
bool u8_of(PyObject* o, uint8_t* out) {
    uint32_t w;
    if (!index_to_u32(o, &w)) return false;
    if (w > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    *out = static_cast<uint8_t>(w);
    return true;
}

// Attaches no argument note, unlike conv_u8_vec.
bool conv_u8_vec_raw(PyObject* o, std::vector<uint8_t>* out) { return conv_sequence(o, out, u8_of); }

bool conv_u64(PyObject* o, const char* name, uint64_t* out) {
    return index_to_u64(o, out) || noted(name);
}

// None resets the optional and succeeds; any other value must convert, and a failure is annotated
// with name.
bool conv_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    uint64_t v;
    if (!conv_u64(o, name, &v)) return false;
    *out = v;
    return true;
}

bool conv_u32(PyObject* o, const char* name, uint32_t* out) { return index_to_u32(o, out) || noted(name); }

bool conv_f64(PyObject* o, const char* name, double* out) { return float_of(o, out) || noted(name); }

bool conv_opt_f64(PyObject* o, const char* name, std::optional<double>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    double v;
    if (!conv_f64(o, name, &v)) return false;
    *out = v;
    return true;
}

// Accepts only str (bytes is refused). Because the size is taken from the UTF-8 call, embedded
// NULs are kept; an encoding failure also gets the argument note.
bool conv_str(PyObject* o, const char* name, std::string* out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(o)->tp_name);
        return noted(name);
    }
    Py_ssize_t size;
    const char* s = PyUnicode_AsUTF8AndSize(o, &size);
    if (!s) return noted(name);
    out->assign(s, static_cast<size_t>(size));
    return true;
}

bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    std::string v;
    if (!conv_str(o, name, &v)) return false;
    *out = std::move(v);
    return true;
}

bool conv_f64_vec(PyObject* o, const char* name, std::vector<double>* out) {
    return conv_sequence(o, out, float_of) || noted(name);
}

bool conv_opt_f64_vec(PyObject* o, const char* name, std::optional<std::vector<double>>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    std::vector<double> v;
    if (!conv_f64_vec(o, name, &v)) return false;
    *out = std::move(v);
    return true;
}

bool conv_u8_vec(PyObject* o, const char* name, std::vector<uint8_t>* out) {
    return conv_sequence(o, out, u8_of) || noted(name);
}

namespace {
// Strict: only Python bool or a NumPy bool scalar is accepted, so the ints 0 and 1 raise
// TypeError.
bool bool_of(PyObject* o, uint8_t* out) {
    if (PyBool_Check(o) || PyArray_IsScalar(o, Bool)) {
        const int v = PyObject_IsTrue(o);
        if (v < 0) return false;
        *out = static_cast<uint8_t>(v);
        return true;
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
    return false;
}
}  // namespace

bool conv_bool(PyObject* o, const char* name, bool* out) {
    uint8_t v;
    if (!bool_of(o, &v)) return noted(name);
    *out = v != 0;
    return true;
}

bool conv_bool_vec(PyObject* o, const char* name, std::vector<uint8_t>* out) {
    return conv_sequence(o, out, bool_of) || noted(name);
}

// Expects a sequence of sequences of 32-bit indices. On any failure the partly filled result is
// cleared before the note is added.
bool conv_check_lists(PyObject* o, const char* name, CheckLists* out) {
    auto inner = [](PyObject* item, Check* check) { return conv_sequence(item, check, index_to_u32); };
    if (conv_sequence(o, out, inner)) return true;
    out->clear();
    return noted(name);
}

// a needs three slots in the order check_to_qubits, n_qubits, edge_weights. && stops at the first
// failure, so the later outputs are left untouched.
bool conv_code_args(PyObject* const* a, CodeArgs* out) {
    return conv_check_lists(a[0], "check_to_qubits", &out->checks) && conv_opt_u64(a[1], "n_qubits", &out->n_qubits) &&
           conv_opt_f64_vec(a[2], "edge_weights", &out->edge_weights);
}

// ---------------------------------------------------------------------------
// Arrays

namespace {

// Used only in error text; any other type number prints "?".
const char* dtype_name(int typenum) {
    switch (typenum) {
        case NPY_UINT8: return "uint8";
        case NPY_FLOAT64: return "float64";
        case NPY_FLOAT32: return "float32";
        case NPY_INT64: return "int64";
        case NPY_UINT32: return "uint32";
        default: return "?";
    }
}

// A live entry is a current borrow. A dead entry is a free slot whose index can be reused.
struct Hold {
    uintptr_t begin, end;  // byte range spanned by the array
    bool write;
    bool live;
};

// Guarded by the GIL: holds are taken and released only while it is held.
std::vector<Hold>& holds() {
    static std::vector<Hold> h;
    return h;
}

// Finds the lowest and highest bytes the strides can reach. For a 1-D array of 4 float64 with
// stride -8 and data at 1000: extent -24, so begin is 976 and end is 1000+0+8 = 1008. An empty
// array gets 0..0.
void byte_span(const ArrayView& a, uintptr_t* begin, uintptr_t* end) {
    if (a.len == 0) {
        *begin = *end = 0;
        return;
    }
    auto* arr = a.arr;
    intptr_t lo = 0, hi = 0;
    for (int d = 0; d < PyArray_NDIM(arr); ++d) {
        intptr_t extent = (PyArray_DIM(arr, d) - 1) * PyArray_STRIDE(arr, d);
        if (extent < 0)
            lo += extent;
        else
            hi += extent;
    }
    auto base = reinterpret_cast<uintptr_t>(PyArray_DATA(arr));
    *begin = base + lo;
    *end = base + hi + PyArray_ITEMSIZE(arr);
}

// Refuses a write to a read-only array, and refuses any overlap in which either side writes;
// overlapping reads are allowed. The slot index goes into ids so ArrayHolds can release it later.
bool take_hold(const ArrayView& a, bool write, std::vector<size_t>& ids) {
    uintptr_t b, e;
    byte_span(a, &b, &e);
    if (write && !PyArray_ISWRITEABLE(a.arr)) {
        raise_internal("The given array is not writeable");
        return false;
    }
    auto& h = holds();
    // An empty span conflicts with nothing, though it is still recorded.
    if (b != e) {
        for (const auto& x : h) {
            if (!x.live || x.begin == x.end) continue;
            // Half-open ranges [b, e) and [x.begin, x.end) overlap exactly when each starts before
            // the other ends.
            bool overlap = b < x.end && x.begin < e;
            if (overlap && (write || x.write)) {
                raise_internal(write ? "The given array is already borrowed"
                                     : "The given array is already mutably borrowed");
                return false;
            }
        }
    }
    // Reuse a dead slot so the table stays as small as the number of calls in flight.
    for (size_t i = 0; i < h.size(); ++i)
        if (!h[i].live) {
            h[i] = Hold{b, e, write, true};
            ids.push_back(i);
            return true;
        }
    h.push_back(Hold{b, e, write, true});
    ids.push_back(h.size() - 1);
    return true;
}

}  // namespace

// Checks, in order, that the object is an ndarray, has the right number of dimensions (unless
// kAnyDims) and has exactly typenum, with no casting or copying. No reference is taken on the
// array.
bool conv_array(PyObject* o, const char* name, int ndim, int typenum, ArrayView* out, bool fortran_ok) {
    if (!PyArray_Check(o)) {
        if (ndim == kAnyDims)
            PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyArray<%s, IxDyn>'",
                         Py_TYPE(o)->tp_name, dtype_name(typenum));
        else
            PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyArray<%s, Ix%d>'",
                         Py_TYPE(o)->tp_name, dtype_name(typenum), ndim);
        return noted(name);
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (ndim != kAnyDims && PyArray_NDIM(arr) != ndim) {
        PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%d, to=%d", PyArray_NDIM(arr), ndim);
        return noted(name);
    }
    if (PyArray_TYPE(arr) != typenum) {
        PyObject* dn = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
        const char* from = dn ? PyUnicode_AsUTF8(dn) : nullptr;
        // A failure while naming the dtype is cleared, so that the type-mismatch error is the one
        // raised.
        if (!from) PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "type mismatch:\n from=%s, to=%s", from ? from : "?", dtype_name(typenum));
        Py_XDECREF(dn);
        return noted(name);
    }
    out->arr = arr;
    out->data = PyArray_DATA(arr);
    out->ndim = PyArray_NDIM(arr);
    out->len = static_cast<size_t>(PyArray_SIZE(arr));
    out->dims[0] = out->dims[1] = 0;
    // Only the first two extents are recorded; 0-D and 1-D arrays leave the unused ones at 0.
    for (int d = 0; d < out->ndim && d < 2; ++d) out->dims[d] = PyArray_DIM(arr, d);
    bool layout = PyArray_IS_C_CONTIGUOUS(arr) || (fortran_ok && PyArray_IS_F_CONTIGUOUS(arr));
    // An empty array counts as contiguous regardless of layout. Otherwise it must be C-ordered (or
    // Fortran-ordered when allowed) and aligned.
    out->contiguous = out->len == 0 || (layout && PyArray_ISALIGNED(arr));
    return true;
}

std::vector<uint64_t> ArrayView::shape() const {
    std::vector<uint64_t> s;
    for (int d = 0; d < ndim; ++d) s.push_back(static_cast<uint64_t>(PyArray_DIM(arr, d)));
    return s;
}

std::nullptr_t raise_not_contiguous(const char* pattern) {
    return raise_value_error(format_message(pattern, {kNotContiguous}));
}

bool check_batch_width(const ArrayView& a, uint64_t n_checks) {
    // Compares dims[1] only; for a 1-D array dims[1] is 0, so only n_checks == 0 passes.
    if (static_cast<uint64_t>(a.dims[1]) == n_checks) return true;
    raise_value_error("Expected shape (batch, " + std::to_string(n_checks) + "), got " + format_list(a.shape()));
    return false;
}

// Marks this object's holds dead, then trims dead entries from the tail. Dead entries in the
// middle stay, because the indices held by other live holds must not shift.
ArrayHolds::~ArrayHolds() {
    auto& h = holds();
    for (size_t id : ids_) h[id].live = false;
    while (!h.empty() && !h.back().live) h.pop_back();
}

bool ArrayHolds::read(const ArrayView& a) { return take_hold(a, false, ids_); }
bool ArrayHolds::write(const ArrayView& a) { return take_hold(a, true, ids_); }

namespace {

// With zeroed false the memory is left uninitialised, and the caller must fill every element.
PyObject* new_array(int nd, npy_intp* dims, int typenum, bool zeroed) {
    return zeroed ? PyArray_ZEROS(nd, dims, typenum, 0) : PyArray_SimpleNew(nd, dims, typenum);
}

bool fits_intp(size_t n) { return n <= static_cast<size_t>(NPY_MAX_INTP); }

}  // namespace

PyObject* new_u8_1d(size_t n, bool zeroed) {
    if (!fits_intp(n)) return PyErr_NoMemory();
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return new_array(1, dims, NPY_UINT8, zeroed);
}

PyObject* new_u8_2d(size_t rows, size_t cols, bool zeroed) {
    // Also checks rows*cols against NPY_MAX_INTP by dividing, so the product cannot wrap; a shape
    // that is too large is reported as MemoryError.
    if (!fits_intp(rows) || !fits_intp(cols) || (cols && rows > static_cast<size_t>(NPY_MAX_INTP) / cols))
        return PyErr_NoMemory();
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return new_array(2, dims, NPY_UINT8, zeroed);
}

PyObject* new_f64_1d(size_t n) {
    // A float64 is 8 bytes, so the element count is limited to NPY_MAX_INTP/8.
    if (n > static_cast<size_t>(NPY_MAX_INTP) / 8) return PyErr_NoMemory();
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return new_array(1, dims, NPY_FLOAT64, true);
}

namespace {
void free_byte_vector(PyObject* capsule) {
    delete static_cast<std::vector<uint8_t>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The array keeps the vector alive through a capsule base.
PyObject* adopt_bytes(std::vector<uint8_t>&& bytes, int nd, npy_intp* dims) {
    // The vector moves to the heap; free_byte_vector deletes it when the capsule dies, which
    // happens when the array does. Each failure path below frees it exactly once.
    auto* owned = new std::vector<uint8_t>(std::move(bytes));
    PyObject* capsule = PyCapsule_New(owned, nullptr, free_byte_vector);
    if (!capsule) {
        delete owned;
        return nullptr;
    }
    PyObject* arr = PyArray_SimpleNewFromData(nd, dims, NPY_UINT8, owned->data());
    if (!arr) {
        // The capsule now owns the vector, so dropping the capsule frees it.
        Py_DECREF(capsule);
        return nullptr;
    }
    // Steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

}  // namespace

PyObject* adopt_u8_2d(std::vector<uint8_t>&& bytes, size_t rows, size_t cols) {
    // An empty vector may have no storage, so a fresh zeroed array of the requested shape is
    // returned instead. Otherwise bytes must hold rows*cols elements; that is not checked here.
    if (bytes.empty()) return new_u8_2d(rows, cols, true);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return adopt_bytes(std::move(bytes), 2, dims);
}

PyObject* adopt_u8_1d(std::vector<uint8_t>&& bytes) {
    if (bytes.empty()) return new_u8_1d(0, true);
    npy_intp dims[1] = {static_cast<npy_intp>(bytes.size())};
    return adopt_bytes(std::move(bytes), 1, dims);
}

// Builds a list of bytes objects, one per row. The list is released to the caller only once every
// item is set.
PyObject* bytes_rows(const std::vector<std::vector<uint8_t>>& rows) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rows[i].data()),
                                                static_cast<Py_ssize_t>(rows[i].size()));
        if (!b) return nullptr;
        // SET_ITEM takes over the reference to b.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
    }
    return list.release();
}

PyObject* u8_array_from(const std::vector<uint8_t>& v) {
    PyObject* a = new_u8_1d(v.size(), false);
    if (a && !v.empty()) std::memcpy(u8_data(a), v.data(), v.size());
    return a;
}

// ---------------------------------------------------------------------------
// Access flag

SharedAccess::SharedAccess(AccessFlag& f) : f_(f), ok_(f.state >= 0) {
    // state counts readers when it is 0 or more and is -1 while held exclusively. ok_ records
    // whether the destructor must undo the increment.
    if (ok_)
        ++f_.state;
    else
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

SharedAccess::~SharedAccess() {
    if (ok_) --f_.state;
}

ExclusiveAccess::ExclusiveAccess(AccessFlag& f) : f_(f), ok_(f.state == 0) {
    // Granted only when there are no readers and no writer, that is, when state is exactly 0.
    if (ok_)
        f_.state = -1;
    else
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

ExclusiveAccess::~ExclusiveAccess() {
    if (ok_) f_.state = 0;
}

// ---------------------------------------------------------------------------
// Types

ThreadOwner current_thread_owner() { return {PyThread_get_thread_ident()}; }

// Compares the current thread id with the one recorded at creation. On a mismatch it raises
// InternalFailure.
bool check_owner_thread(const ThreadOwner& owner, const char* type_name) {
    if (PyThread_get_thread_ident() == owner.thread) return true;
    raise_internal(std::string(type_name) + " is unsendable, but sent to another thread");
    return false;
}

// Used during deallocation, where nothing can be raised. The error is reported as unraisable, and
// false tells the caller not to free on this thread.
bool may_release_here(const ThreadOwner& owner, const char* type_name) {
    if (PyThread_get_thread_ident() == owner.thread) return true;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // a dealloc must not disturb a pending exception
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(type_name) + " is unsendable, but is being dropped on another thread").c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
    return false;
}

// Returns a new reference on every call. The first call builds a heap type from the ClassDef and
// leaves one reference in *cache.
PyObject* get_or_create_type(const ClassDef& def, PyObject** cache) {
    if (*cache) {
        Py_INCREF(*cache);
        return *cache;
    }
    // PyType_FromSpec copies the name pointer, not the text: keep both alive.
    auto* name = new std::string(std::string("builtins.") + def.name);
    // The "\n--\n\n" separator makes CPython treat the signature line as the type's
    // __text_signature__.
    auto* doc = new std::string(std::string(def.signature) + "\n--\n\n" + (def.doc ? def.doc : ""));
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)});
    if (def.methods) slots.push_back({Py_tp_methods, def.methods});
    if (def.getset) slots.push_back({Py_tp_getset, def.getset});
    slots.push_back({0, nullptr});
    auto* type_spec = new PyType_Spec{name->c_str(), static_cast<int>(def.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* type = PyType_FromSpec(type_spec);
    // On failure the cache stays null, so a later call tries again.
    if (!type) return nullptr;
    *cache = type;  // the cache keeps one reference for the process
    Py_INCREF(type);
    return type;
}

// ---------------------------------------------------------------------------
// Threads

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Never returns. The thread blocks for good instead of touching an interpreter that is shutting
// down.
void park_thread() noexcept {
    // A cancellation point below must not start another unwind.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;) pause();
}

void restore_gil(PyThreadState* state, bool released_while_finalizing) noexcept {
    // The check spares the unwind in the usual case; the catch covers a
    // finalisation that starts between the check and the call.
    if (!released_while_finalizing && interpreter_finalizing()) park_thread();
    try {
        // During shutdown, reacquiring the GIL can end the thread by unwinding; the catch parks it
        // instead.
        PyEval_RestoreThread(state);
    } catch (...) {  // only a forced unwind can leave the interpreter's C code
        park_thread();
    }
}

// Once a handler has raised, the result stays true. PyErr_CheckSignals runs the Python handlers
// and leaves their exception pending.
bool SignalStopScope::poll() {
    // Without the GIL (a body released it) the interpreter cannot be asked.
    if (!raised_ && ReleaseGil::released_depth() == 0) raised_ = PyErr_CheckSignals() != 0;
    return raised_;
}

// ---------------------------------------------------------------------------
// Time and results

PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_bool(bool v) { return PyBool_FromLong(v); }

}  // namespace velmor::py
