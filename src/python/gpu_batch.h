// What the two GPU classes share: the thread binding of their methods and
// properties, and the argument checks of batch_decode.
#pragma once

#include <span>

#include "python/binding.h"

namespace velmor::py {

// The checked syndromes of a GPU batch, or false with the exception set:
// a 2-D uint8 array ("syndromes"), row-major ("Invalid syndromes: {}"),
// n_checks wide ("Expected shape (batch, {}), got {}"), fewer than 2^32 rows
// ("CUDA batch size exceeds u32 kernel limit"), rows x n_checks bytes in all.
inline bool gpu_batch_syndromes(PyObject* arg, uint64_t n_checks, ArrayHolds& holds, std::span<const uint8_t>* out,
                                uint64_t* batch) {
    ArrayView syn;
    if (!conv_u8_2d(arg, "syndromes", &syn) || !holds.read(syn)) return false;
    if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}"), false;
    if (!check_batch_width(syn, n_checks)) return false;
    *batch = static_cast<uint64_t>(syn.dims[0]);
    if (*batch >= (uint64_t{1} << 32)) return raise(PyExc_RuntimeError, "CUDA batch size exceeds u32 kernel limit"), false;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(*batch, n_checks, &bytes))
        return raise(PyExc_RuntimeError, "CUDA syndrome buffer size overflow"), false;
    if (syn.len != bytes)
        return raise(PyExc_RuntimeError,
                     "Expected " + std::to_string(bytes) + " syndrome bytes, got " + std::to_string(syn.len)),
               false;
    *out = {syn.ptr<uint8_t>(), syn.len};
    return true;
}

// A method of a thread-bound class: refused on other threads, then parsed
// and run under shared access.
template <class Record, size_t N, class Body>
PyObject* bound_method(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Body&& body) {
    if (!check_owner_thread(record_of<Record>(self).owner, Record::kTypeName)) return nullptr;
    return run_method<SharedAccess, N>(sig, flag_of<Record>(self), args, nargs, kwnames, std::forward<Body>(body));
}

// A property of a thread-bound class: fn(record) under shared access.
template <class Record, class F>
PyObject* bound_property(PyObject* self, F&& fn) {
    if (!check_owner_thread(record_of<Record>(self).owner, Record::kTypeName)) return nullptr;
    return read_shared<Record>(self, [&](Record& r) { return guarded([&] { return fn(r); }); });
}

}  // namespace velmor::py
