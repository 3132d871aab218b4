// The code generators and the aligned syndrome buffers.
#include "core/aligned_buffer.h"
#include "core/generators.h"
#include "python/binding.h"

namespace velmor::py {
namespace {

PyObject* code_to_python(const GeneratedCode& code) {
    PyObject* checks = PyList_New(static_cast<Py_ssize_t>(code.checks.size()));
    if (!checks) return nullptr;
    for (size_t i = 0; i < code.checks.size(); ++i) {
        const Check& c = code.checks[i];
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(c.size()));
        if (!row) {
            Py_DECREF(checks);
            return nullptr;
        }
        for (size_t j = 0; j < c.size(); ++j) {
            PyObject* v = PyLong_FromUnsignedLong(c[j]);
            if (!v) {
                Py_DECREF(row);
                Py_DECREF(checks);
                return nullptr;
            }
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), v);
        }
        PyList_SET_ITEM(checks, static_cast<Py_ssize_t>(i), row);
    }
    PyObject* out = Py_BuildValue("(Nk)", checks, static_cast<unsigned long>(code.n_qubits));
    return out;
}

// One-argument generators share everything but the core call and the name.
template <Result<GeneratedCode> (*Gen)(uint32_t)>
PyObject* one_arg(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        uint32_t d;
        if (!conv_u32(a[0], "distance", &d)) return nullptr;
        auto code = Gen(d);
        if (!code) return raise_value_error(code.error());
        return code_to_python(*code);
    });
}

template <Result<GeneratedCode> (*Gen)(uint32_t, uint32_t)>
PyObject* two_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        uint32_t x, y;
        if (!conv_u32(a[0], sig.params[0], &x) || !conv_u32(a[1], sig.params[1], &y)) return nullptr;
        auto code = Gen(x, y);
        if (!code) return raise_value_error(code.error());
        return code_to_python(*code);
    });
}

#define ONE_ARG_GENERATOR(fn)                                                                   \
    PyObject* fn##_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        static const Signature sig{"py_" #fn, {"distance"}, 1};                                 \
        return one_arg<fn>(sig, args, nargs, kwnames);                                          \
    }
ONE_ARG_GENERATOR(generate_repetition_code_checks)
ONE_ARG_GENERATOR(generate_ring_code_checks)
ONE_ARG_GENERATOR(generate_surface_code_checks)
ONE_ARG_GENERATOR(generate_toy_code_checks)
ONE_ARG_GENERATOR(generate_triangular_color_code_4_8_8_checks)
#undef ONE_ARG_GENERATOR

PyObject* space_time_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_generate_space_time_surface_code_checks", {"distance", "rounds"}, 2};
    return two_args<generate_space_time_surface_code_checks>(sig, args, nargs, kwnames);
}

PyObject* qldpc_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_generate_biconnected_qldpc_checks", {"n_qubits", "degree"}, 2};
    return two_args<generate_biconnected_qldpc_checks>(sig, args, nargs, kwnames);
}

// ---- aligned buffers -------------------------------------------------------------

void free_capsule(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }

PyObject* aligned_buffer_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"aligned_syndrome_buffer", {"shots", "n_checks"}, 2};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        uint64_t shots, n_checks;
        if (!conv_u64(a[0], "shots", &shots) || !conv_u64(a[1], "n_checks", &n_checks)) return nullptr;
        auto buf = make_aligned_syndrome_buffer(shots, n_checks);
        if (!buf) return raise_internal(buf.error());
        const auto& layout = buf->layout;
        npy_intp dims[2] = {static_cast<npy_intp>(layout.shots), static_cast<npy_intp>(layout.padded_checks)};
        npy_intp strides[2] = {static_cast<npy_intp>(layout.padded_checks), 1};
        // The array takes the library's allocation without a copy; a capsule frees it.
        PyObject* capsule = PyCapsule_New(buf->data.get(), nullptr, free_capsule);
        if (!capsule) return nullptr;
        buf->data.release();
        PyObject* arr = PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, strides, PyCapsule_GetPointer(capsule, nullptr),
                                    0, NPY_ARRAY_CARRAY, nullptr);
        if (!arr || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
            Py_XDECREF(arr);
            Py_DECREF(capsule);
            return nullptr;
        }
        return arr;
    });
}

PyObject* geometry_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"syndrome_buffer_geometry", {"arr"}, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        ArrayView v;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "arr", &v) || !holds.read(v)) return nullptr;
        bool contiguous = PyArray_ISALIGNED(v.arr) &&
                          (PyArray_IS_C_CONTIGUOUS(v.arr) || PyArray_IS_F_CONTIGUOUS(v.arr));
        BufferGeometry g = syndrome_buffer_geometry(v.data, v.len, contiguous);
        return Py_BuildValue("{s:O,s:K,s:K,s:O,s:K,s:K}", kBufferGeometryKeys[0], g.contiguous ? Py_True : Py_False,
                             kBufferGeometryKeys[1], static_cast<unsigned long long>(g.len), kBufferGeometryKeys[2],
                             static_cast<unsigned long long>(g.alignment), kBufferGeometryKeys[3],
                             g.simd_aligned ? Py_True : Py_False, kBufferGeometryKeys[4],
                             static_cast<unsigned long long>(g.prologue_bytes), kBufferGeometryKeys[5],
                             static_cast<unsigned long long>(g.simd_align));
    });
}

}  // namespace

#define FN_DEF(pyname, impl, doc) PyMethodDef pyname##_def = {#pyname, VELMOR_FASTCALL(impl), VELMOR_FASTCALL_FLAGS, doc};
FN_DEF(py_generate_ring_code_checks, generate_ring_code_checks_impl, kDocPyGenerateRingCodeChecks)
FN_DEF(py_generate_surface_code_checks, generate_surface_code_checks_impl, kDocPyGenerateSurfaceCodeChecks)
FN_DEF(py_generate_toy_code_checks, generate_toy_code_checks_impl, kDocPyGenerateToyCodeChecks)
FN_DEF(py_generate_repetition_code_checks, generate_repetition_code_checks_impl, kDocPyGenerateRepetitionCodeChecks)
FN_DEF(py_generate_space_time_surface_code_checks, space_time_impl, kDocPyGenerateSpaceTimeSurfaceCodeChecks)
FN_DEF(py_generate_triangular_color_code_4_8_8_checks, generate_triangular_color_code_4_8_8_checks_impl,
       kDocPyGenerateTriangularColorCode488Checks)
FN_DEF(py_generate_biconnected_qldpc_checks, qldpc_impl, kDocPyGenerateBiconnectedQldpcChecks)
FN_DEF(syndrome_buffer_geometry, geometry_impl, kDocSyndromeBufferGeometry)
FN_DEF(aligned_syndrome_buffer, aligned_buffer_impl, kDocAlignedSyndromeBuffer)
#undef FN_DEF

}  // namespace velmor::py
