// NumPy arrays: argument checks and views, the process-wide holds on array
// memory for the length of a call, fresh and adopted result arrays, and owned references.
#pragma once

#include "python/binding_errors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::py {

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// A borrowed, type-checked view of a NumPy array argument.  `contiguous` is
// true for an empty array in any layout.
struct ArrayView {
    PyArrayObject* arr = nullptr;
    void* data = nullptr;
    size_t len = 0;        // total number of elements
    npy_intp dims[2] = {0, 0};
    int ndim = 0;
    bool contiguous = false;

    template <class T>
    T* ptr() const { return static_cast<T*>(data); }
    // Every dimension (for messages; the first two are also in `dims`).
    std::vector<uint64_t> shape() const;
};

inline constexpr int kAnyDims = -1;

// Checks type, dtype and number of dimensions (kAnyDims: any number);
// TypeError with the note otherwise.  `fortran_ok` also counts a
// column-major array as contiguous.
bool conv_array(PyObject* o, const char* name, int ndim, int typenum, ArrayView* out, bool fortran_ok = false);
inline bool conv_u8_any(PyObject* o, const char* name, ArrayView* out, bool fortran_ok = false) {
    return conv_array(o, name, kAnyDims, NPY_UINT8, out, fortran_ok);
}

// ValueError with the method's layout message: `pattern`'s "{}" becomes kNotContiguous.
std::nullptr_t raise_not_contiguous(const char* pattern);
// The batch check shared by most classes: second dimension == n_checks, else
// ValueError "Expected shape (batch, {n_checks}), got [rows, cols]".
bool check_batch_width(const ArrayView& a, uint64_t n_checks);
inline bool conv_u8_1d(PyObject* o, const char* name, ArrayView* out) {
    return conv_array(o, name, 1, NPY_UINT8, out);
}
inline bool conv_u8_2d(PyObject* o, const char* name, ArrayView* out) {
    return conv_array(o, name, 2, NPY_UINT8, out);
}
inline bool conv_f64_2d(PyObject* o, const char* name, ArrayView* out) {
    return conv_array(o, name, 2, NPY_FLOAT64, out);
}

// Process-wide holds on array memory for the length of a call: any number of
// readers, or one writer, per byte range.  An output that is read-only or
// overlaps a held range (the same call's inputs included), or an input that
// overlaps a range held for writing, is refused with the internal-failure
// exception.  All holds are released when the object goes out of scope.
class ArrayHolds {
public:
    ArrayHolds() = default;
    ArrayHolds(const ArrayHolds&) = delete;
    ArrayHolds& operator=(const ArrayHolds&) = delete;
    ~ArrayHolds();
    bool read(const ArrayView& a);
    bool write(const ArrayView& a);

private:
    std::vector<size_t> ids_;
};

// Fresh result arrays.  `zeroed` = false leaves the bytes uninitialised for
// callers that overwrite every byte.
PyObject* new_u8_1d(size_t n, bool zeroed = true);
PyObject* new_u8_2d(size_t rows, size_t cols, bool zeroed = true);
PyObject* new_f64_1d(size_t n);
inline uint8_t* u8_data(PyObject* a) { return static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))); }
inline double* f64_data(PyObject* a) { return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))); }
// Array from a vector's bytes (copied).
PyObject* u8_array_from(const std::vector<uint8_t>& v);
// A list of `bytes` objects, one per row.
PyObject* bytes_rows(const std::vector<std::vector<uint8_t>>& rows);
// A (rows, cols) array that takes over the vector's buffer without copying.
PyObject* adopt_u8_2d(std::vector<uint8_t>&& bytes, size_t rows, size_t cols);
PyObject* adopt_u8_1d(std::vector<uint8_t>&& bytes);

// An owned reference released on scope exit unless handed out with release().
class OwnedRef {
public:
    explicit OwnedRef(PyObject* p) : p_(p) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_;
};

}  // namespace velmor::py
