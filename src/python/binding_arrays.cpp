/*
 * Checks NumPy array arguments into ArrayView, keeps per-call holds on their byte ranges in one
 * process-wide table, and builds result arrays either fresh or by adopting a vector's buffer. A
 * caller converts with conv_array, then registers each view with ArrayHolds::read or write.
 * take_hold scans the live holds for conflicting overlaps. The ArrayHolds destructor marks its
 * slots dead and trims dead entries off the table's end. The result builders refuse sizes that
 * npy_intp cannot hold with MemoryError.
 */
#include "python/binding_arrays.h"

#include "common/fmt.h"

#include <cstring>

namespace velmor::py {

namespace {

// Names only the dtypes the binding asks for, for error messages; any other type number prints as
// "?".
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

// One registered range; begin == end marks an empty array, which never conflicts, and live is
// false for a released slot awaiting reuse.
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

// Negative strides move the start below the data pointer: a 1-D array of 4 float64 with stride -8
// has extent 3 * -8 = -24, so the span is [data - 24, data + 8).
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

// Writeability is checked before any overlap. A conflict is a write that touches any live hold, or
// a read that touches a live write hold. On success the slot index goes into ids so the destructor
// can release it.
bool take_hold(const ArrayView& a, bool write, std::vector<size_t>& ids) {
    uintptr_t b, e;
    byte_span(a, &b, &e);
    if (write && !PyArray_ISWRITEABLE(a.arr)) {
        raise_internal("The given array is not writeable");
        return false;
    }
    auto& h = holds();
    if (b != e) {
        for (const auto& x : h) {
            if (!x.live || x.begin == x.end) continue;
            // Half-open intervals: [b, e) and [x.begin, x.end) share a byte only when each starts
            // before the other ends.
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

// Checks run in order: it must be an array, then have the dimension count, then the exact dtype
// (no casting). Each failure raises TypeError with the argument's note.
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
        // The dtype's str form is only for the message; if str or UTF-8 conversion fails, that
        // error is cleared and "?" is used, so the TypeError below is the pending exception.
        PyObject* dn = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
        const char* from = dn ? PyUnicode_AsUTF8(dn) : nullptr;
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
    // Only the first two dimensions are kept; a 1-D array leaves dims[1] at 0.
    for (int d = 0; d < out->ndim && d < 2; ++d) out->dims[d] = PyArray_DIM(arr, d);
    bool layout = PyArray_IS_C_CONTIGUOUS(arr) || (fortran_ok && PyArray_IS_F_CONTIGUOUS(arr));
    // A non-empty array also has to be aligned, not just C-ordered (or Fortran-ordered when
    // allowed).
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
    // Compares only dims[1], so the caller must have checked for two dimensions.
    if (static_cast<uint64_t>(a.dims[1]) == n_checks) return true;
    raise_value_error("Expected shape (batch, " + std::to_string(n_checks) + "), got " + format_list(a.shape()));
    return false;
}

ArrayHolds::~ArrayHolds() {
    auto& h = holds();
    // Dead slots in the middle stay for reuse; only the dead tail is popped, so the table shrinks
    // once the last calls finish.
    for (size_t id : ids_) h[id].live = false;
    while (!h.empty() && !h.back().live) h.pop_back();
}

bool ArrayHolds::read(const ArrayView& a) { return take_hold(a, false, ids_); }
bool ArrayHolds::write(const ArrayView& a) { return take_hold(a, true, ids_); }

namespace {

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
    // rows > MAX / cols means rows * cols would pass NPY_MAX_INTP: with cols = 2, rows = MAX / 2 +
    // 1 is refused. The test is skipped when cols is 0.
    if (!fits_intp(rows) || !fits_intp(cols) || (cols && rows > static_cast<size_t>(NPY_MAX_INTP) / cols))
        return PyErr_NoMemory();
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return new_array(2, dims, NPY_UINT8, zeroed);
}

PyObject* new_f64_1d(size_t n) {
    // Divided by 8, the size of a float64, so the byte count also fits in npy_intp.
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
    // The vector moves to the heap; the capsule's destructor deletes it once the array drops its
    // base.
    auto* owned = new std::vector<uint8_t>(std::move(bytes));
    PyObject* capsule = PyCapsule_New(owned, nullptr, free_byte_vector);
    if (!capsule) {
        delete owned;
        return nullptr;
    }
    // The array points straight into the heap vector's buffer, with no copy.
    PyObject* arr = PyArray_SimpleNewFromData(nd, dims, NPY_UINT8, owned->data());
    if (!arr) {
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
    // An empty vector has no buffer to adopt, so a zeroed fresh array of the requested shape
    // stands in.
    if (bytes.empty()) return new_u8_2d(rows, cols, true);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    return adopt_bytes(std::move(bytes), 2, dims);
}

PyObject* adopt_u8_1d(std::vector<uint8_t>&& bytes) {
    if (bytes.empty()) return new_u8_1d(0, true);
    npy_intp dims[1] = {static_cast<npy_intp>(bytes.size())};
    return adopt_bytes(std::move(bytes), 1, dims);
}

PyObject* bytes_rows(const std::vector<std::vector<uint8_t>>& rows) {
    // PyList_SET_ITEM steals each bytes object; on an early return OwnedRef releases the partly
    // filled list.
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rows[i].data()),
                                                static_cast<Py_ssize_t>(rows[i].size()));
        if (!b) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
    }
    return list.release();
}

PyObject* u8_array_from(const std::vector<uint8_t>& v) {
    // The uninitialised array is fully overwritten by the copy; an empty vector has nothing to
    // copy.
    PyObject* a = new_u8_1d(v.size(), false);
    if (a && !v.empty()) std::memcpy(u8_data(a), v.data(), v.size());
    return a;
}

}  // namespace velmor::py
