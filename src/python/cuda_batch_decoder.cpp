// CUDABatchDecoder: union-find batches on an NVIDIA GPU, with the processor
// twin for small batches and after GPU failures.  Bound to its creating
// thread; every call keeps the interpreter lock.
#include "core/batch.h"
#include "gpu/cuda_batch.h"
#include "gpu/cuda_runtime.h"
#include "gpu/cuda_uf_engine.h"
#include "gpu/gpu_health.h"
#include "python/binding.h"
#include "python/gpu_batch.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

// Per-object state: owner is the thread that created the decoder, engine holds the device-side
// union-find decoder together with its processor twin, and health is the failure record that
// dispatch_batch consults and the getters below read.
struct CudaBatchRecord {
    static constexpr const char* kTypeName = "PyCUDABatchDecoder";
    ThreadOwner owner;
    std::unique_ptr<gpu::CudaUfEngine> engine;
    gpu::GpuHealth health;
};

using Obj = Object<CudaBatchRecord>;
inline CudaBatchRecord& rec(PyObject* self) { return record_of<CudaBatchRecord>(self); }

// Only check_to_qubits is required. The device comes from gpu::device_ordinal_from_env, and the
// CUDA driver and NVRTC loaders are passed in for open_cuda_uf_engine to call. Any open failure
// becomes a RuntimeError carrying the engine's message, and no object is created.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"CUDABatchDecoder.__new__", {"check_to_qubits", "n_qubits", "edge_weights"}, 1};
    PyObject* a[3];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CodeArgs code;
        if (!conv_code_args(a, &code)) return nullptr;
        const uint64_t ordinal = gpu::device_ordinal_from_env();
        auto engine = gpu::open_cuda_uf_engine(std::move(code.checks), code.n_qubits, code.edge_weights, ordinal,
                                               gpu::load_cuda_driver, gpu::load_nvrtc);
        if (!engine) return raise(PyExc_RuntimeError, engine.error());
        // health starts value-initialised, and the record takes sole ownership of the engine
        // before wrap_record hands it to the new Python object.
        auto* record = new CudaBatchRecord{current_thread_owner(), std::move(engine).value(), {}};
        return wrap_record(type, record);
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return bound_method<CudaBatchRecord, 1>(sig, self, args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        CudaBatchRecord& r = rec(self);
        gpu::CudaUfEngine& e = *r.engine;
        ArrayHolds holds;
        std::span<const uint8_t> in;
        uint64_t batch = 0;
        // Checks the syndromes against n_checks and yields one flat byte span of batch rows. holds
        // keeps the source arrays readable until this lambda returns, because the decode paths
        // read in directly.
        if (!gpu_batch_syndromes(a[0], e.n_checks, holds, &in, &batch)) return nullptr;
        // An empty batch returns a (0, n_qubits) array at once, so the GPU, the twin and the
        // health record are not touched.
        if (batch == 0) return new_u8_2d(0, e.n_qubits);
        // The three paths handed to dispatch_batch are the GPU decode, a release of the engine's
        // union-find workspace, and the processor twin. adopt_u8_2d reads the result as batch rows
        // of n_qubits bytes; for example, 4 shots on 10 qubits give a 4 x 10 array.
        const gpu::BatchPaths paths{
            [&] { return gpu::decode_batch_on_gpu(e, in, batch); },
            [&] { gpu::release_uf_workspace_locked(e); },
            [&] { return uf_batch_decode(e.twin, in, batch); },
        };
        // The size test is computed from batch, n_edges and n_qubits, and dispatch_batch combines
        // it with the health record to choose the path.
        auto out = gpu::dispatch_batch(r.health, gpu::uf_batch_worth_gpu(batch, e.n_edges, e.n_qubits), paths);
        // Dispatch errors go through raise_internal, not the RuntimeError used for open failures.
        if (!out) return raise_internal(out.error());
        return adopt_u8_2d(std::move(out).value(), batch, e.n_qubits);
    });
}

PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"reset", {}, 0};
    return bound_method<CudaBatchRecord, 0>(sig, self, args, nargs, kwnames, [&](PyObject**) -> PyObject* {
        // Clears the failure record through GpuHealth::reset. The counter properties load it
        // afresh on their next access.
        rec(self).health.reset();
        Py_RETURN_NONE;
    });
}

// A static method that probes the CUDA runtime on every call. It needs no decoder object, so it
// can be asked before any construction is tried.
PyObject* is_available(PyObject*, PyObject*) { return PyBool_FromLong(gpu::probe_cuda_runtime()); }

// Routes every getter through bound_property for this record type, so property reads pass the same
// thread binding as the methods.
template <class F>
PyObject* property(PyObject* self, F&& fn) {
    return bound_property<CudaBatchRecord>(self, std::forward<F>(fn));
}

// All properties are read-only. The first four come from the engine fixed at construction; the
// last four load the atomic counters of the health record at the moment of the read.
PyGetSetDef getset[] = {
    {"n_checks", [](PyObject* s, void*) { return property(s, [](CudaBatchRecord& r) { return to_python(r.engine->n_checks); }); },
     nullptr, nullptr, nullptr},
    {"n_qubits", [](PyObject* s, void*) { return property(s, [](CudaBatchRecord& r) { return to_python(r.engine->n_qubits); }); },
     nullptr, nullptr, nullptr},
    {"device_name",
     [](PyObject* s, void*) {
         return property(s, [](CudaBatchRecord& r) {
             const std::string& n = r.engine->device_name;
             return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
         });
     },
     nullptr, nullptr, nullptr},
    {"compute_capability",
     [](PyObject* s, void*) {
         return property(s, [](CudaBatchRecord& r) { return Py_BuildValue("(ii)", r.engine->cc_major, r.engine->cc_minor); });
     },
     nullptr, nullptr, nullptr},
    {"is_degraded",
     [](PyObject* s, void*) { return property(s, [](CudaBatchRecord& r) { return to_python(r.health.is_degraded.load()); }); },
     nullptr, nullptr, nullptr},
    {"consecutive_failures",
     [](PyObject* s, void*) {
         return property(s, [](CudaBatchRecord& r) { return to_python(r.health.consecutive_failures.load()); });
     },
     nullptr, nullptr, nullptr},
    {"total_failures",
     [](PyObject* s, void*) { return property(s, [](CudaBatchRecord& r) { return to_python(r.health.total_failures.load()); }); },
     nullptr, nullptr, nullptr},
    {"gpu_recoveries",
     [](PyObject* s, void*) { return property(s, [](CudaBatchRecord& r) { return to_python(r.health.gpu_recoveries.load()); }); },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {"reset", VELMOR_FASTCALL(reset), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("reset($self)", "")},
    {"is_available", is_available, METH_NOARGS | METH_STATIC, VELMOR_DOC("is_available()", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Module-level twin of the static is_available, exported through cuda_is_available_def.
PyObject* cuda_is_available_impl(PyObject*, PyObject*) { return PyBool_FromLong(gpu::probe_cuda_runtime()); }

}  // namespace

VELMOR_DECLARE_CLASS(CUDABatchDecoder)

const ClassDef CUDABatchDecoder_class = {
    "CUDABatchDecoder",
    "CUDABatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
    nullptr,
    sizeof(Obj),
    construct,
    thread_bound_dealloc<CudaBatchRecord>,
    methods,
    getset,
};
// Starts null until the type object for this class is created.
PyObject* CUDABatchDecoder_type_cache = nullptr;

PyMethodDef cuda_is_available_def = {"cuda_is_available", cuda_is_available_impl, METH_NOARGS,
                                     VELMOR_DOC("cuda_is_available()", "")};

}  // namespace velmor::py
