/*
 * Builds and runs a union-find decoder on a CUDA device through a table of driver entry points.
 * build_cuda_uf_engine turns the check lists into a decoding graph, uploads the edge endpoints,
 * qubits and optional lengths once, and keeps the graph as a processor twin. decode_batch_on_gpu
 * makes the engine's context current, then, under the workspace mutex, grows the per-shot device
 * workspace when a batch outgrows it. It then either splits a large batch over two streams or runs
 * one synchronous launch. The workspace is shared state: growth replaces it whole, a failed growth
 * keeps it, and release_uf_workspace or the destructor frees it.
 */
#include "gpu/cuda_uf_engine.h"

#include <array>

#include "common/checked.h"
#include "common/utf8.h"
#include "gpu/cuda_kernels.h"
#include "gpu/gpu_module.h"

namespace velmor::gpu {
namespace {

// Threads per block. Each shot is one kernel thread, so a launch over n shots needs ceil(n / 128)
// blocks.
constexpr unsigned int kBlock = 128;
// At 2^62 elements, four bytes each reaches 2^64, which is one past the range of uint64_t.
constexpr uint64_t kMaxElements = uint64_t{1} << 62;  // word and float counts whose bytes still fit

// count x per, failing with `text`.
Result<uint64_t> product(uint64_t count, uint64_t per, const char* text) {
    // When checked_mul reports overflow with an empty result, the caller's text becomes the
    // failure.
    auto p = checked_mul(count, per);
    if (!p) return fail(text);
    return *p;
}

}  // namespace

// Sizes every buffer in bytes and fails at the first overflow with a text naming that buffer.
// Example with 10 shots, 4 checks, 9 qubits, 5 nodes, 12 edges, weighted: syndromes 40,
// corrections 90, u32 scratch 10 x 79 words x 4 = 3160, u8 scratch 10 x 37 = 370, f32 scratch 10 x
// 12 x 4 = 480, total 4140.
Result<UfWorkspaceSizes> uf_workspace_sizes(uint64_t shots, uint64_t n_checks, uint64_t n_qubits, uint64_t n_nodes,
                                            uint64_t n_edges, bool weighted) {
    UfWorkspaceSizes s;
    auto syn = product(shots, n_checks, "CUDA syndrome workspace size overflow");
    if (!syn) return fail(syn.error());
    auto cor = product(shots, n_qubits, "CUDA correction workspace size overflow");
    if (!cor) return fail(cor.error());
    // Per-shot strides: 6N + 4E + 1 words, 5N + E bytes; with N, E < 2^33 these cannot overflow.
    auto words = product(shots, 6 * n_nodes + 4 * n_edges + 1, "CUDA u32 scratch size overflow");
    // The word count is also capped below kMaxElements, so the conversion to bytes below cannot
    // wrap.
    if (!words || *words >= kMaxElements) return fail("CUDA u32 scratch size overflow");
    auto u8s = product(shots, 5 * n_nodes + n_edges, "CUDA u8 scratch size overflow");
    if (!u8s) return fail(u8s.error());
    s.syndromes = *syn;
    s.corrections = *cor;
    s.scratch_u32 = *words * 4;
    s.scratch_u8 = *u8s;
    // Only weighted engines get float scratch. max(n_edges, 1) still gives an edgeless graph one
    // float per shot, and unweighted sizes leave scratch_f32 at 0.
    if (weighted) {
        auto floats = product(shots, std::max<uint64_t>(n_edges, 1), "CUDA f32 scratch size overflow");
        if (!floats || *floats >= kMaxElements) return fail("CUDA f32 scratch size overflow");
        s.scratch_f32 = *floats * 4;
    }
    // The sum is checked too, so a set of buffers that each fit but together pass 2^64 still
    // fails.
    uint64_t total = 0;
    for (uint64_t b : {s.syndromes, s.corrections, s.scratch_u32, s.scratch_u8, s.scratch_f32}) {
        auto t = checked_add(total, b);
        if (!t) return fail("Total CUDA workspace bytes overflow");
        total = *t;
    }
    s.total = total;
    return s;
}

// Driver calls act on the calling thread's current context, so that context is set before the
// free. Both results are discarded, which makes this usable on cleanup paths.
void free_device(const CudaDriverApi& api, CUcontext context, CUdeviceptr ptr) {
    api.cuCtxSetCurrent(context);
    api.cuMemFree_v2(ptr);
}

Result<CUdeviceptr> upload_bytes(const CudaDriverApi& api, CUcontext context, const void* data, size_t bytes,
                                 const std::string& label) {
    // At least one byte is allocated, so an empty array still yields a device pointer to pass on.
    // A failed copy frees that allocation before returning.
    CUdeviceptr ptr = 0;
    if (auto s = check_cu_result(api, api.cuMemAlloc_v2(&ptr, std::max<size_t>(bytes, 1)), "cuMemAlloc(" + label + ")");
        !s)
        return fail(s.error());
    if (bytes > 0) {
        if (auto s = check_cu_result(api, api.cuMemcpyHtoD_v2(ptr, data, bytes), "cuMemcpyHtoD(" + label + ")"); !s) {
            free_device(api, context, ptr);
            return fail(s.error());
        }
    }
    return ptr;
}

Result<CUdeviceptr> upload_u32_buffer(const CudaDriverApi& api, CUcontext context, std::span<const uint32_t> values,
                                      const std::string& label) {
    return upload_bytes(api, context, values.data(), values.size_bytes(), label);
}

// The fixed label shows up in failure texts such as "cuMemAlloc(edge_len)".
Result<CUdeviceptr> upload_edge_len(const CudaDriverApi& api, CUcontext context, std::span<const float> values) {
    return upload_bytes(api, context, values.data(), values.size_bytes(), "edge_len");
}

Result<CUdeviceptr> upload_u8_buffer(const CudaDriverApi& api, CUcontext context, std::span<const uint8_t> values,
                                     const std::string& label) {
    return upload_bytes(api, context, values.data(), values.size_bytes(), label);
}

// Steps run in this order: graph (its failures hold no device memory yet), device name, module,
// uploads, and only then the engine object. Any device failure after the module loads goes through
// unwind.
Result<std::unique_ptr<CudaUfEngine>> build_cuda_uf_engine(DriverRef api_ref, CUcontext context, CUdevice device,
                                                            CheckLists checks, std::optional<uint64_t> n_qubits,
                                                            const std::optional<std::vector<double>>& edge_weights,
                                                            const NvrtcLoader& load_compiler) {
    const CudaDriverApi& api = *api_ref;
    // The graph (with its lengths) serves the device upload and, unchanged, as the processor twin.
    auto graph = edge_weights ? build_uf_decoder(std::move(checks), n_qubits, HyperedgePolicy::Reject, *edge_weights)
                              : new_uf_decoder(std::move(checks), n_qubits);
    if (!graph) return fail(graph.error());
    const DecodingGraph& g = *graph;
    // Splits the edge list into three parallel u32 arrays with one entry per edge: first node,
    // second node and qubit.
    std::vector<uint32_t> ea, eb, eq;
    ea.reserve(g.edges.size());
    eb.reserve(g.edges.size());
    eq.reserve(g.edges.size());
    for (const GraphEdge& e : g.edges) {
        ea.push_back(e.node_a);
        eb.push_back(e.node_b);
        eq.push_back(e.qubit);
    }

    // The buffer is zero-filled, and its last byte is forced to NUL after the call, so the name is
    // terminated even when the driver fills all 256 bytes.
    std::array<char, 256> name{};
    if (auto s = check_cu_result(api, api.cuDeviceGetName(name.data(), 256, device), "cuDeviceGetName"); !s)
        return fail(s.error());
    name[255] = '\0';
    auto loaded = load_gpu_module(api, device, load_compiler, {.kernel_name = kUfKernelName});
    if (!loaded) return fail(loaded.error());
    GpuModule& module = *loaded;

    std::vector<CUdeviceptr> uploaded;
    // Frees every buffer uploaded so far in the engine's context and wraps the text as a failure,
    // so no device buffer outlives a failed build.
    auto unwind = [&](const std::string& text) -> Failure {
        for (CUdeviceptr p : uploaded) free_device(api, context, p);
        return fail(text);  // the module is unloaded after the uploads are freed
    };
    // The upload order fixes the indices read below: uploaded[0] is edge_a, [1] is edge_b, [2] is
    // edge_q.
    const std::pair<const std::vector<uint32_t>*, const char*> arrays[] = {{&ea, "edge_a"}, {&eb, "edge_b"}, {&eq, "edge_q"}};
    for (const auto& [values, label] : arrays) {
        auto p = upload_u32_buffer(api, context, *values, label);
        if (!p) return unwind(p.error());
        uploaded.push_back(*p);
    }
    // Only a weighted graph carries lengths. An empty edge_len later decides that no float
    // workspace is grown and that the kernel gets 0 for it.
    std::optional<CUdeviceptr> edge_len;
    if (g.edge_lengths) {
        auto p = upload_edge_len(api, context, *g.edge_lengths);
        if (!p) return unwind(p.error());
        edge_len = *p;
    }

    auto engine = std::make_unique<CudaUfEngine>();
    engine->api = std::move(api_ref);
    engine->context = context;
    engine->kernel = module.kernel();
    // release hands the module handle to the engine, whose destructor unloads it.
    engine->module = module.release();
    engine->edge_a = uploaded[0];
    engine->edge_b = uploaded[1];
    engine->edge_q = uploaded[2];
    engine->edge_len = edge_len;
    engine->n_qubits = g.n_qubits;
    engine->n_checks = g.n_checks;
    engine->n_nodes = g.n_nodes;
    engine->n_edges = g.edges.size();
    engine->device_name = repair_utf8(name.data());
    engine->cc_major = module.cc_major();
    engine->cc_minor = module.cc_minor();
    // The graph moves in last because g refers into it, so every read of g has to come first.
    engine->twin = std::move(graph).value();
    return engine;
}

Result<std::vector<CUdeviceptr>> allocate_device_buffers(const CudaDriverApi& api, CUcontext context,
                                                         const std::vector<BufferRequest>& requests) {
    std::vector<CUdeviceptr> got;
    for (const BufferRequest& r : requests) {
        // Zero-byte requests become one byte, as in upload_bytes.
        const size_t bytes = std::max<uint64_t>(r.bytes, 1);
        CUdeviceptr p = 0;
        const CUresult first = api.cuMemAlloc_v2(&p, bytes);
        // The managed fallback runs only when cuMemAlloc fails. On a double failure the text
        // carries the cuMemAlloc code, not the managed one, and the buffers from earlier requests
        // are freed.
        if (first != 0 && api.cuMemAllocManaged(&p, bytes, kManagedAttachGlobal) != 0) {
            for (CUdeviceptr q : got) free_device(api, context, q);
            return fail(cu_error_text(api, first, "cuMemAlloc(" + std::string(r.name) + ")"));
        }
        got.push_back(p);
    }
    return got;
}

void release_uf_workspace(CudaUfWorkspace& ws, const CudaDriverApi& api, CUcontext context) {
    for (auto* buf : {&ws.syndromes, &ws.corrections, &ws.scratch_u32, &ws.scratch_u8, &ws.scratch_f32}) {
        // std::exchange empties each slot before the free, so a second release finds nothing to
        // free.
        std::optional<CUdeviceptr> held = std::exchange(*buf, std::nullopt);
        if (held) free_device(api, context, *held);
    }
    // Zero capacity makes the next decode grow a fresh workspace.
    ws.capacity = 0;
}

void release_uf_workspace_locked(CudaUfEngine& engine) {
    std::lock_guard lock(engine.workspace_mutex.raw());
    // A poisoned mutex means a holder left by an exception, so the workspace is left untouched
    // then.
    if (!engine.workspace_mutex.poisoned()) release_uf_workspace(engine.workspace, *engine.api, engine.context);
}

// Frees in dependency order: edge arrays and workspace, then the module, then the owned context
// last.
CudaUfEngine::~CudaUfEngine() {
    if (!api) return;  // never built
    const CudaDriverApi& a = *api;
    a.cuCtxSetCurrent(context);
    for (CUdeviceptr p : {edge_a, edge_b, edge_q}) a.cuMemFree_v2(p);
    if (!workspace_mutex.poisoned()) release_uf_workspace(workspace, a, context);
    a.cuModuleUnload(module);
    a.cuCtxDestroy_v2(context);  // also releases edge_len
}

namespace {

// Allocates a new workspace for `shots` shots; on failure nothing new stays allocated.
Status grow_workspace(CudaUfEngine& e, uint64_t shots) {
    const CudaDriverApi& api = *e.api;
    auto sizes = uf_workspace_sizes(shots, e.n_checks, e.n_qubits, e.n_nodes, e.n_edges, e.edge_len.has_value());
    if (!sizes) return fail(sizes.error());
    size_t free_bytes = 0, total_bytes = 0;
    if (api.cuMemGetInfo_v2(&free_bytes, &total_bytes) == 0 && free_bytes < sizes->total)
        return fail("Insufficient VRAM for CUDA workspace: needed " + std::to_string(sizes->total) +
                    " bytes, available " + std::to_string(free_bytes) + " bytes");

    // The request order fixes the indices copied into ws below. scratch_f32 is the fifth request
    // and is made only when the engine has edge lengths.
    std::vector<BufferRequest> wants = {{"syndromes", sizes->syndromes},
                                        {"corrections", sizes->corrections},
                                        {"scratch_u32", sizes->scratch_u32},
                                        {"scratch_u8", sizes->scratch_u8}};
    if (e.edge_len) wants.push_back({"scratch_f32", sizes->scratch_f32});
    auto allocated = allocate_device_buffers(api, e.context, wants);
    if (!allocated) return fail(allocated.error());
    const std::vector<CUdeviceptr>& got = *allocated;
    // Old buffers are freed only now that every new one exists.
    release_uf_workspace(e.workspace, api, e.context);
    CudaUfWorkspace& ws = e.workspace;
    ws.syndromes = got[0];
    ws.corrections = got[1];
    ws.scratch_u32 = got[2];
    ws.scratch_u8 = got[3];
    if (e.edge_len) ws.scratch_f32 = got[4];
    ws.capacity = shots;
    return {};
}

// Device pointers and shot count for one launch over a contiguous slice of the workspace.
struct Launch {
    CUdeviceptr syndromes, corrections, s32, s8, sf;
    uint64_t shots;
};

CUresult launch(const CudaUfEngine& e, const Launch& l, CUstream stream) {
    // The kernel takes its parameters as an array of addresses, so each value gets a local copy
    // that lives until cuLaunchKernel returns. An unweighted engine passes 0 for len and sf.
    CUdeviceptr syn = l.syndromes, ea = e.edge_a, eb = e.edge_b, eq = e.edge_q, cor = l.corrections, s32 = l.s32,
                s8 = l.s8, len = e.edge_len.value_or(0), sf = l.sf;
    // Counts are narrowed to u32, relying on the caller's promise of a batch below 2^32.
    uint32_t nq = static_cast<uint32_t>(e.n_qubits), nc = static_cast<uint32_t>(e.n_checks),
             nn = static_cast<uint32_t>(e.n_nodes), ne = static_cast<uint32_t>(e.n_edges),
             shots = static_cast<uint32_t>(l.shots);
    void* params[] = {&syn, &ea, &eb, &eq, &cor, &s32, &s8, &nq, &nc, &nn, &ne, &shots, &len, &sf};
    // Rounds up: 127 shots need 1 block, 130 need 2, and 150 need 2.
    const unsigned int grid = static_cast<unsigned int>((l.shots + kBlock - 1) / kBlock);
    return e.api->cuLaunchKernel(e.kernel, grid, 1, 1, kBlock, 1, 1, 0, stream, params, nullptr);
}

// The batch split over two streams; false in `ran` when the streams could not be created.
Status decode_two_streams(CudaUfEngine& e, const uint8_t* syn, uint8_t* out, uint64_t batch, bool* ran) {
    const CudaDriverApi& api = *e.api;
    CUstream streams[2] = {nullptr, nullptr};
    *ran = false;
    // Failing to create a stream still returns success, with ran left false, so decode_locked
    // falls back to a single launch. A first stream that was created is destroyed when the second
    // fails.
    if (api.cuStreamCreate(&streams[0], 0) != 0) return {};
    if (api.cuStreamCreate(&streams[1], 0) != 0) {
        api.cuStreamDestroy(streams[0]);
        return {};
    }
    *ran = true;
    bool live[2] = {true, true};
    // Destroys every stream still marked live and passes the status through, so each early return
    // cleans up.
    auto finish = [&](Status s) {
        for (int i = 0; i < 2; ++i)
            if (live[i]) api.cuStreamDestroy(streams[i]);
        return s;
    };
    const CudaUfWorkspace& ws = e.workspace;
    // The first stream takes floor(batch / 2) shots and the second the rest: 129 gives 64 and 65.
    const uint64_t h = batch / 2;
    // These per-shot strides match uf_workspace_sizes, so each half's scratch slice starts at
    // first times the stride.
    const uint64_t s32_stride = 6 * e.n_nodes + 4 * e.n_edges + 1, s8_stride = 5 * e.n_nodes + e.n_edges;
    for (int i = 0; i < 2; ++i) {
        const uint64_t first = i == 0 ? 0 : h, shots = i == 0 ? h : batch - h;
        const std::string tag = "(stream" + std::to_string(i) + ")";
        // Syndrome and correction offsets are first x n_checks and first x n_qubits bytes. The u32
        // and f32 scratch offsets are scaled by 4 bytes per element.
        Launch l{*ws.syndromes + first * e.n_checks, *ws.corrections + first * e.n_qubits,
                 *ws.scratch_u32 + first * s32_stride * 4, *ws.scratch_u8 + first * s8_stride,
                 ws.scratch_f32 ? *ws.scratch_f32 + first * e.n_edges * 4 : 0, shots};
        // Within a stream, copy-in, kernel and copy-out run in order. The two streams' halves can
        // overlap.
        if (auto s = check_cu_result(api,
                                     api.cuMemcpyHtoDAsync_v2(l.syndromes, syn + first * e.n_checks,
                                                              shots * e.n_checks, streams[i]),
                                     "cuMemcpyHtoDAsync" + tag);
            !s)
            return finish(s);
        if (auto s = check_cu_result(api, launch(e, l, streams[i]), "cuLaunchKernel" + tag); !s) return finish(s);
        if (auto s = check_cu_result(api,
                                     api.cuMemcpyDtoHAsync_v2(out + first * e.n_qubits, l.corrections,
                                                              shots * e.n_qubits, streams[i]),
                                     "cuMemcpyDtoHAsync" + tag);
            !s)
            return finish(s);
    }
    // Both streams are synchronized before out is handed back to the caller.
    for (int i = 0; i < 2; ++i)
        if (auto s = check_cu_result(api, api.cuStreamSynchronize(streams[i]),
                                     "cuStreamSynchronize(stream" + std::to_string(i) + ")");
            !s)
            return finish(s);
    for (int i = 0; i < 2; ++i) {
        // live is cleared before each destroy, so finish does not retry a destroy that failed.
        live[i] = false;
        if (auto s = check_cu_result(api, api.cuStreamDestroy(streams[i]),
                                     "cuStreamDestroy(stream" + std::to_string(i) + ")");
            !s)
            return finish(s);
    }
    return {};
}

Status decode_locked(CudaUfEngine& e, std::span<const uint8_t> syndromes, uint64_t batch, uint8_t* out) {
    const CudaDriverApi& api = *e.api;
    CudaUfWorkspace& ws = e.workspace;
    // Grows when the batch exceeds capacity, or when a weighted engine holds a workspace without
    // float scratch.
    if (ws.capacity < batch || (e.edge_len && !ws.scratch_f32))
        if (auto s = grow_workspace(e, batch); !s) return s;
    if (!ws.syndromes || !ws.corrections || !ws.scratch_u32 || !ws.scratch_u8)
        return fail("workspace not allocated; call ensure_capacity first");

    // Batches of 128 or more shots try two streams. When the streams cannot be created, control
    // falls through to the single launch over the same buffers.
    if (batch >= 2 * 64) {
        bool ran = false;
        Status s = decode_two_streams(e, syndromes.data(), out, batch, &ran);
        if (ran) return s;
    }
    if (auto s = check_cu_result(api, api.cuMemcpyHtoD_v2(*ws.syndromes, syndromes.data(), batch * e.n_checks),
                                 "cuMemcpyHtoD(syndromes)");
        !s)
        return s;
    Launch l{*ws.syndromes, *ws.corrections, *ws.scratch_u32, *ws.scratch_u8, ws.scratch_f32.value_or(0), batch};
    // The single path launches on the default stream and synchronizes the whole context before
    // corrections are read back.
    if (auto s = check_cu_result(api, launch(e, l, nullptr), "cuLaunchKernel"); !s) return s;
    if (auto s = check_cu_result(api, api.cuCtxSynchronize(), "cuCtxSynchronize"); !s) return s;
    return check_cu_result(api, api.cuMemcpyDtoH_v2(out, *ws.corrections, batch * e.n_qubits),
                           "cuMemcpyDtoH(corrections)");
}

}  // namespace

Result<std::vector<uint8_t>> decode_batch_on_gpu(CudaUfEngine& e, std::span<const uint8_t> syndromes, uint64_t batch) {
    const CudaDriverApi& api = *e.api;
    // Setting the context first matters because every later driver call, including growth, acts on
    // the thread's current context.
    if (auto s = check_cu_result(api, api.cuCtxSetCurrent(e.context), "cuCtxSetCurrent"); !s) return fail(s.error());
    auto len = checked_mul(batch, e.n_qubits);
    if (!len) return fail("CUDA correction buffer size overflow");
    // The result is zero-filled at batch x n_qubits bytes, and that product is checked for
    // overflow before allocating.
    std::vector<uint8_t> result(*len, 0);

    // with_poison_lock fails with the given text instead of running the body when the mutex is
    // poisoned.
    Status run = with_poison_lock(e.workspace_mutex, "CUDA workspace lock poisoned",
                                  [&] { return decode_locked(e, syndromes, batch, result.data()); });
    if (!run) return fail(run.error());
    return result;
}

}  // namespace velmor::gpu
