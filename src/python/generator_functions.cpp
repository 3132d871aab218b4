// The code generators and the aligned syndrome buffers.
#include "core/aligned_buffer.h"
#include "core/generators.h"
#include "python/binding.h"

namespace velmor::py {
namespace {

// Docstrings: text signature, "--" line, blank line, documentation.
constexpr const char* kDocPyGenerateRepetitionCodeChecks =
    "py_generate_repetition_code_checks(distance)\n--\n\n"
    "Generate a repetition/chain code for testing (Python-exposed).\n\n"
    "Returns (checks, n_qubits): checks [i, i + 1] for i < distance - 1 on distance qubits.";
constexpr const char* kDocPyGenerateRingCodeChecks =
    "py_generate_ring_code_checks(distance)\n--\n\n"
    "Generate a simple ring code for testing (Python-exposed).\n\n"
    "Returns (checks, n_qubits): a cycle of distance * distance qubits, check i = [i, (i + 1) mod n].";
constexpr const char* kDocPyGenerateSurfaceCodeChecks =
    "py_generate_surface_code_checks(distance)\n--\n\n"
    "Generate surface code checks (Python-exposed): distance * distance data qubits on a\n"
    "periodic square grid and 2 * distance * distance four-body checks; every index lies in\n"
    "0 .. distance * distance - 1. Returns (checks, n_qubits).\n\n"
    "Raises ValueError when distance < 2.";
constexpr const char* kDocPyGenerateToyCodeChecks =
    "py_generate_toy_code_checks(distance)\n--\n\n"
    "Generate a toy code (not a proper quantum code) for backward compatibility.\n\n"
    "Kept for reference; prefer py_generate_surface_code_checks. Returns (checks, n_qubits).";
constexpr const char* kDocPyGenerateSpaceTimeSurfaceCodeChecks =
    "py_generate_space_time_surface_code_checks(distance, rounds)\n--\n\n"
    "Python wrapper for space-time surface code checks (T5-05).\n\n"
    "One disjoint copy of the surface code per round, on rounds * distance * distance qubits.\n"
    "Returns (checks, n_qubits). Raises ValueError when distance < 2 or rounds == 0.";
constexpr const char* kDocPyGenerateTriangularColorCode488Checks =
    "py_generate_triangular_color_code_4_8_8_checks(distance)\n--\n\n"
    "Python wrapper for 4.8.8 triangular color code (T5-05).\n\n"
    "Weight-4 checks on distance * (distance + 1) / 2 qubits. Returns (checks, n_qubits).\n"
    "Raises ValueError unless distance is odd and >= 3.";
constexpr const char* kDocPyGenerateBiconnectedQldpcChecks =
    "py_generate_biconnected_qldpc_checks(n_qubits, degree)\n--\n\n"
    "Python wrapper for biconnected qLDPC checks (T5-05).\n\n"
    "Check i holds the distinct values (i + 3j) mod n_qubits for j < degree, sorted.\n"
    "Returns (checks, n_qubits). Raises ValueError unless n_qubits >= 4 and degree >= 2.";
// A worked case of the rounding: n_checks 100 pads to 128 columns, and with shots 3 the array has
// shape (3, 128) with a row stride of 128 bytes.
constexpr const char* kDocAlignedSyndromeBuffer =
    "aligned_syndrome_buffer(shots, n_checks)\n--\n\n"
    "Allocate a zero-filled uint8 syndrome batch of shape (shots, padded_checks), where\n"
    "padded_checks is n_checks rounded up to a multiple of 64, so every row starts at the\n"
    "same offset from a 64-byte boundary as the first. Only the row stride is controlled: the\n"
    "first byte is as aligned as the system allocator makes it.\n\n"
    "Write each shot's syndrome into the first n_checks columns and leave the padding columns\n"
    "zero; pass stride=padded_checks to the strided batch entry points. Use\n"
    "syndrome_buffer_geometry(buf.reshape(-1)) to check the result.";
constexpr const char* kDocSyndromeBufferGeometry =
    "syndrome_buffer_geometry(arr)\n--\n\n"
    "Report how a one-dimensional uint8 array sits in memory, as a dict with the keys\n"
    "contiguous, len, alignment (largest power of two dividing the first byte's address,\n"
    "capped at 64; 0 when not contiguous), simd_aligned, prologue_bytes (bytes before the\n"
    "next 64-byte boundary) and simd_align (64). Pass a flattened view of a 2-D batch.\n\n"
    "Diagnostic only \u2014 no decode is run and nothing is rejected.";

// Builds the (checks, n_qubits) tuple: a list of lists of Python ints, plus n_qubits as an
// unsigned long. Every early return drops what has been built so far. PyList_SET_ITEM steals each
// value and row, so once a row is placed only the outer list needs releasing.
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
    // The N code hands the checks reference to the tuple instead of adding one, so checks is not
    // released here.
    PyObject* out = Py_BuildValue("(Nk)", checks, static_cast<unsigned long>(code.n_qubits));
    return out;
}

// One-argument generators share everything but the core call and the name.
template <Result<GeneratedCode> (*Gen)(uint32_t)>
PyObject* one_arg(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Parses the single distance argument as uint32 and then calls Gen. An error Result from the
    // generator becomes a ValueError with its message, for example distance 1 for the surface
    // code.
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
    // Same flow with two uint32 arguments. Conversion errors name the parameters from sig.params,
    // for example "rounds" for the space-time generator.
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

// Each use defines fn_impl, reporting under the name "py_" plus fn; for example,
// generate_ring_code_checks_impl reports as py_generate_ring_code_checks. The parameter is always
// named distance, matching the name one_arg converts.
#define ONE_ARG_GENERATOR(fn)                                                                   \
    PyObject* fn##_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        static const Signature sig{"py_" #fn, {"distance"}, 1};                                 \
        return one_arg<fn>(sig, args, nargs, kwnames);                                          \
    }
// Five one-argument generators are defined here. The space-time and qLDPC generators take two
// arguments and are written out below.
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
    // Parameter order must match what two_args converts: the first becomes x and the second y, in
    // the order Gen takes them. Values too small for the generator come back as an error Result
    // and become a ValueError.
    static const Signature sig{"py_generate_biconnected_qldpc_checks", {"n_qubits", "degree"}, 2};
    return two_args<generate_biconnected_qldpc_checks>(sig, args, nargs, kwnames);
}

// ---- aligned buffers -------------------------------------------------------------

void free_capsule(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }

// Returns a NumPy array over the library's padded buffer. Its base object is a capsule, so the
// memory lives as long as the array and is finally handed to free_capsule.
PyObject* aligned_buffer_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"aligned_syndrome_buffer", {"shots", "n_checks"}, 2};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        uint64_t shots, n_checks;
        // Both sizes are read as uint64. An allocation error from make_aligned_syndrome_buffer is
        // raised through raise_internal.
        if (!conv_u64(a[0], "shots", &shots) || !conv_u64(a[1], "n_checks", &n_checks)) return nullptr;
        auto buf = make_aligned_syndrome_buffer(shots, n_checks);
        if (!buf) return raise_internal(buf.error());
        const auto& layout = buf->layout;
        // For example, shots 3 and n_checks 100 give dims {3, 128} and strides {128, 1}; the row
        // stride equals the padded width.
        npy_intp dims[2] = {static_cast<npy_intp>(layout.shots), static_cast<npy_intp>(layout.padded_checks)};
        npy_intp strides[2] = {static_cast<npy_intp>(layout.padded_checks), 1};
        // The array takes the library's allocation without a copy; a capsule frees it.
        PyObject* capsule = PyCapsule_New(buf->data.get(), nullptr, free_capsule);
        // The capsule is made before the unique pointer lets go, so if the capsule fails, buf
        // still owns the buffer and frees it. After release, the capsule is the only owner.
        if (!capsule) return nullptr;
        buf->data.release();
        // The array points at the bytes the capsule holds, with no copy. NPY_ARRAY_CARRAY marks
        // the array C-contiguous, aligned and writeable.
        PyObject* arr = PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, strides, PyCapsule_GetPointer(capsule, nullptr),
                                    0, NPY_ARRAY_CARRAY, nullptr);
        if (!arr || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
            Py_XDECREF(arr);
            Py_DECREF(capsule);
            return nullptr;
        }
        // On success the array holds the capsule as its base, so dropping the array frees the
        // buffer.
        return arr;
    });
}

// Reports how a 1-D uint8 array sits in memory, as a dict, and leaves the array unchanged.
PyObject* geometry_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"syndrome_buffer_geometry", {"arr"}, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        ArrayView v;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "arr", &v) || !holds.read(v)) return nullptr;
        // contiguous needs aligned data and either contiguity flag. For a one-dimensional array
        // the C and Fortran flags agree, so either test suffices.
        bool contiguous = PyArray_ISALIGNED(v.arr) &&
                          (PyArray_IS_C_CONTIGUOUS(v.arr) || PyArray_IS_F_CONTIGUOUS(v.arr));
        BufferGeometry g = syndrome_buffer_geometry(v.data, v.len, contiguous);
        // kBufferGeometryKeys is indexed in the same order as the BufferGeometry fields passed
        // here. The O code adds a reference to Py_True or Py_False, and the sizes are passed as
        // unsigned long long.
        return Py_BuildValue("{s:O,s:K,s:K,s:O,s:K,s:K}", kBufferGeometryKeys[0], g.contiguous ? Py_True : Py_False,
                             kBufferGeometryKeys[1], static_cast<unsigned long long>(g.len), kBufferGeometryKeys[2],
                             static_cast<unsigned long long>(g.alignment), kBufferGeometryKeys[3],
                             g.simd_aligned ? Py_True : Py_False, kBufferGeometryKeys[4],
                             static_cast<unsigned long long>(g.prologue_bytes), kBufferGeometryKeys[5],
                             static_cast<unsigned long long>(g.simd_align));
    });
}

}  // namespace

// Each use defines pyname_def, a PyMethodDef whose Python name is pyname spelled out, registered
// as a fast-call function with its docstring constant.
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
