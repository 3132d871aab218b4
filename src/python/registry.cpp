/*
 * Lists, in order, every class and function that module_exec puts into the extension module and
 * into __all__. Each CLASS entry pairs a name with that class's ClassDef and type-cache pointer,
 * and each FUNCTION entry pairs a name with its PyMethodDef. module_exec walks the table front to
 * back: an entry with a class becomes a type, one without becomes a function object. Its position
 * here is therefore its position in __all__. The declarations make the _class, _type_cache and
 * _def symbols defined in the class and function files visible to this table.
 */
#include "python/registry.h"

namespace velmor::py {

// CLASS(HybridDecoder) becomes {"HybridDecoder", &HybridDecoder_class, &HybridDecoder_type_cache,
// nullptr}. The stringized id is the module attribute name.
#define CLASS(id) {#id, &id##_class, &id##_type_cache, nullptr}
// FUNCTION(get_latency_quantiles) becomes {"get_latency_quantiles", nullptr, nullptr,
// &get_latency_quantiles_def}. The null class sends module_exec to PyCFunction_NewEx. The
// attribute name is the stringized id, so a py_ prefix stays in the module's name regardless of
// the def's own name.
#define FUNCTION(id) {#id, nullptr, nullptr, &id##_def}

// Every id used in the table below needs its declaration here, or the macros name undeclared
// symbols.
VELMOR_DECLARE_CLASS(UnionFindDecoder)
VELMOR_DECLARE_CLASS(FastUnionFindDecoder)
VELMOR_DECLARE_CLASS(BlossomDecoder)
VELMOR_DECLARE_CLASS(SparseBlossomDecoder)
VELMOR_DECLARE_CLASS(BPOSDDecoder)
VELMOR_DECLARE_CLASS(HybridCascadeDecoder)
VELMOR_DECLARE_CLASS(HybridDecoder)
VELMOR_DECLARE_CLASS(SlidingWindowDecoder)
VELMOR_DECLARE_CLASS(StreamingDecoder)
VELMOR_DECLARE_CLASS(SpaceTimeDecoder)
VELMOR_DECLARE_CLASS(LookupTableDecoder)
VELMOR_DECLARE_CLASS(NeuralPredecoder)
VELMOR_DECLARE_CLASS(AutoDecoder)
VELMOR_DECLARE_CLASS(TwoStageDecoder)
VELMOR_DECLARE_CLASS(AmbiguityClusterDecoder)
VELMOR_DECLARE_CLASS(BatchDecoder)
VELMOR_DECLARE_CLASS(CPUBatchDecoder)
VELMOR_DECLARE_CLASS(DetectorGraph)
VELMOR_DECLARE_CLASS(GNNPredecoder)
VELMOR_DECLARE_CLASS(GNNTrainer)
VELMOR_DECLARE_CLASS(BenchmarkSuite)
VELMOR_DECLARE_CLASS(LERBenchmark)
VELMOR_DECLARE_FUNCTION(py_check_to_edges)
VELMOR_DECLARE_FUNCTION(py_generate_parity_check_matrix)
VELMOR_DECLARE_FUNCTION(py_generate_ring_code_checks)
VELMOR_DECLARE_FUNCTION(py_generate_surface_code_checks)
VELMOR_DECLARE_FUNCTION(py_generate_toy_code_checks)
VELMOR_DECLARE_FUNCTION(py_generate_repetition_code_checks)
VELMOR_DECLARE_FUNCTION(py_compute_detector_differences)
VELMOR_DECLARE_FUNCTION(py_generate_space_time_surface_code_checks)
VELMOR_DECLARE_FUNCTION(py_generate_triangular_color_code_4_8_8_checks)
VELMOR_DECLARE_FUNCTION(py_generate_biconnected_qldpc_checks)
VELMOR_DECLARE_FUNCTION(py_estimate_distance)
VELMOR_DECLARE_FUNCTION(syndrome_buffer_geometry)
VELMOR_DECLARE_FUNCTION(aligned_syndrome_buffer)
VELMOR_DECLARE_FUNCTION(py_record_shots)
VELMOR_DECLARE_FUNCTION(py_get_accumulated_shots)
VELMOR_DECLARE_FUNCTION(py_flush_usage)
VELMOR_DECLARE_FUNCTION(start_metrics_server)
VELMOR_DECLARE_FUNCTION(get_latency_quantiles)
VELMOR_DECLARE_FUNCTION(run_mcp_server)
VELMOR_DECLARE_CLASS(CUDABatchDecoder)
VELMOR_DECLARE_CLASS(CUDABpOsdDecoder)
VELMOR_DECLARE_FUNCTION(cuda_is_available)

const std::vector<Registration>& registrations() {
    // A function-local static, built on the first call and returned by reference on each later
    // call. The CUDA entries come after the benchmark and utility ones, so they appear last in
    // __all__.
    static const std::vector<Registration> table = {
        CLASS(UnionFindDecoder),
        CLASS(FastUnionFindDecoder),
        CLASS(BlossomDecoder),
        CLASS(SparseBlossomDecoder),
        CLASS(BPOSDDecoder),
        CLASS(HybridCascadeDecoder),
        CLASS(HybridDecoder),
        CLASS(SlidingWindowDecoder),
        CLASS(StreamingDecoder),
        CLASS(SpaceTimeDecoder),
        CLASS(LookupTableDecoder),
        CLASS(NeuralPredecoder),
        CLASS(AutoDecoder),
        CLASS(TwoStageDecoder),
        CLASS(AmbiguityClusterDecoder),
        CLASS(BatchDecoder),
        CLASS(CPUBatchDecoder),
        CLASS(DetectorGraph),
        CLASS(GNNPredecoder),
        CLASS(GNNTrainer),
        CLASS(BenchmarkSuite),
        CLASS(LERBenchmark),
        FUNCTION(py_check_to_edges),
        FUNCTION(py_generate_parity_check_matrix),
        FUNCTION(py_generate_ring_code_checks),
        FUNCTION(py_generate_surface_code_checks),
        FUNCTION(py_generate_toy_code_checks),
        FUNCTION(py_generate_repetition_code_checks),
        FUNCTION(py_compute_detector_differences),
        FUNCTION(py_generate_space_time_surface_code_checks),
        FUNCTION(py_generate_triangular_color_code_4_8_8_checks),
        FUNCTION(py_generate_biconnected_qldpc_checks),
        FUNCTION(py_estimate_distance),
        FUNCTION(syndrome_buffer_geometry),
        FUNCTION(aligned_syndrome_buffer),
        FUNCTION(py_record_shots),
        FUNCTION(py_get_accumulated_shots),
        FUNCTION(py_flush_usage),
        FUNCTION(start_metrics_server),
        FUNCTION(get_latency_quantiles),
        FUNCTION(run_mcp_server),
        CLASS(CUDABatchDecoder),
        CLASS(CUDABpOsdDecoder),
        FUNCTION(cuda_is_available),
    };
    return table;
}

}  // namespace velmor::py
