// CUDABpOsdDecoder: min-sum BP and OSD-0 batches on an NVIDIA GPU, with the
// processor BP-OSD decoder after GPU failures.  Bound to its creating thread;
// every call keeps the interpreter lock.
#include "gpu/cuda_batch.h"
#include "gpu/cuda_bp_osd.h"
#include "gpu/cuda_runtime.h"
#include "gpu/gpu_health.h"
#include "python/binding.h"
#include "python/gpu_batch.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

// Per-object state: the creating thread, the BP-OSD engine, and a failure record whose only use
// here is being passed to dispatch_batch.
struct CudaBpOsdRecord {
    static constexpr const char* kTypeName = "PyCUDABpOsdDecoder";
    ThreadOwner owner;
    std::unique_ptr<gpu::CudaBpOsdEngine> engine;
    gpu::GpuHealth health;  // not exposed
};

using Obj = Object<CudaBpOsdRecord>;

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // All three arguments are required. n_qubits goes through conv_opt_u64 and reaches the engine
    // as a std::optional, while error_rate is read as a double.
    static const Signature sig{"CUDABpOsdDecoder.__new__", {"check_to_qubits", "n_qubits", "error_rate"}, 3};
    PyObject* a[3];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        double error_rate = 0;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_f64(a[2], "error_rate", &error_rate))
            return nullptr;
        auto engine = gpu::open_cuda_bposd_engine(std::move(checks), n_qubits, error_rate,
                                                  gpu::device_ordinal_from_env(), gpu::load_cuda_driver,
                                                  gpu::load_nvrtc);
        // Open failures become a RuntimeError with the engine's message, and no object is created.
        if (!engine) return raise(PyExc_RuntimeError, engine.error());
        return wrap_record(type, new CudaBpOsdRecord{current_thread_owner(), std::move(engine).value(), {}});
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return bound_method<CudaBpOsdRecord, 1>(sig, self, args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        CudaBpOsdRecord& r = record_of<CudaBpOsdRecord>(self);
        gpu::CudaBpOsdEngine& e = *r.engine;
        ArrayHolds holds;
        std::span<const uint8_t> in;
        uint64_t batch = 0;
        if (!gpu_batch_syndromes(a[0], e.n_checks, holds, &in, &batch)) return nullptr;
        // Workspace sizing is checked before the empty-batch shortcut, so the size check runs for
        // every call, including one with zero rows, and a failure there raises RuntimeError.
        if (auto sizes = gpu::bp_osd_workspace_sizes(e, batch); !sizes)
            return raise(PyExc_RuntimeError, sizes.error());
        if (batch == 0) return new_u8_2d(0, e.n_qubits);
        // This engine needs no release step, so the middle path does nothing. The first and last
        // paths decode the same span on the GPU and on the processor.
        const gpu::BatchPaths paths{
            [&] { return gpu::bp_osd_decode_batch_on_gpu(e, in, batch); },
            [] {},
            [&]() -> Result<std::vector<uint8_t>> { return gpu::bp_osd_decode_batch_on_processor(e, in, batch); },
        };
        // The worth-GPU flag is always true here, so the batch size never steers the choice;
        // dispatch_batch decides between GPU and processor from the health record alone.
        auto out = gpu::dispatch_batch(r.health, true, paths, gpu::FailureTexts::ignored);
        if (!out) return raise_internal(out.error());
        // The flat result is read as batch rows of n_qubits bytes each.
        return adopt_u8_2d(std::move(out).value(), batch, e.n_qubits);
    });
}

// Only the code's dimensions are exposed. The health record has no getter, and this class has no
// reset method.
PyGetSetDef getset[] = {
    {"n_checks",
     [](PyObject* s, void*) {
         return bound_property<CudaBpOsdRecord>(s, [](CudaBpOsdRecord& r) { return to_python(r.engine->n_checks); });
     },
     nullptr, nullptr, nullptr},
    {"n_qubits",
     [](PyObject* s, void*) {
         return bound_property<CudaBpOsdRecord>(s, [](CudaBpOsdRecord& r) { return to_python(r.engine->n_qubits); });
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(CUDABpOsdDecoder)

const ClassDef CUDABpOsdDecoder_class = {
    "CUDABpOsdDecoder",
    "CUDABpOsdDecoder(check_to_qubits, n_qubits, error_rate)",
    nullptr,
    sizeof(Obj),
    construct,
    thread_bound_dealloc<CudaBpOsdRecord>,
    methods,
    getset,
};
PyObject* CUDABpOsdDecoder_type_cache = nullptr;

}  // namespace velmor::py
