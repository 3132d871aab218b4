/*
 * Builds and runs the CUDA BP-OSD decoder: host-side size checks and a memory estimate, then
 * driver, context, compiled module, the processor decoder ("twin") and the Tanner arrays derived
 * from it and uploaded once. open_cuda_bposd_engine hands ownership of the context to
 * CudaBpOsdEngine only after every upload succeeds, and its destructor releases buffers, module
 * and context. Each GPU decode checks the syndrome size, grows the workspace under the poison lock
 * when the batch exceeds capacity, then copies, launches, synchronises and copies back. The
 * processor path decodes with a clone of the twin instead.
 */
#include "gpu/cuda_bp_osd.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/checked.h"
#include "gpu/gpu_module.h"

namespace velmor::gpu {
namespace {

constexpr uint64_t kU32Limit = uint64_t{1} << 32;
constexpr unsigned int kBlock = 128;
constexpr const char* kBatchTooLarge = "CUDA batch size exceeds u32 kernel limit";

}  // namespace

float bp_llr_prior(double error_rate) {
    double p = std::isfinite(error_rate) ? error_rate : 0.1;
    p = std::clamp(p, 1e-10, 0.9999999999);
    const float p32 = static_cast<float>(p);
    return std::log((1.0f - p32) / p32);
}

namespace {

// The qubit count the constructor resolves (the given one, or the largest
// index + 1, 1 without any index) and the total check degree.
struct ListSizes {
    uint64_t n_qubits = 1, degree = 0;
};

// A given n_qubits is used as is, even when smaller than an index in the lists; such lists are
// refused later by the twin's validation. For example, {{0, 5}, {1, 2}} without n_qubits gives
// n_qubits 6 and degree 4.
ListSizes list_sizes(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    uint64_t largest = 0, degree = 0;
    bool any = false;
    for (const auto& c : checks) {
        degree += c.size();
        for (uint32_t q : c) {
            largest = std::max<uint64_t>(largest, q);
            any = true;
        }
    }
    return {n_qubits ? *n_qubits : (any ? largest + 1 : 1), degree};
}

}  // namespace

// The degree is limited because the offset arrays store the edge total as a u32. The product
// checks.size() * n must fit because h_col holds that many bytes.
Status check_cuda_bposd_sizes(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    if (checks.size() >= kU32Limit) return fail("CUDA check count exceeds u32 kernel limit");
    const auto [n, degree] = list_sizes(checks, n_qubits);
    if (n >= kU32Limit) return fail("CUDA qubit count exceeds u32 kernel limit");
    if (degree >= kU32Limit) return fail("CUDA check count exceeds u32 kernel limit");
    if (!checked_mul<uint64_t>(checks.size(), n)) return fail("CUDA check matrix size overflow");
    return {};
}

// For example, 2 checks, 6 qubits and degree 4 give offsets (6 + 2 + 2) * 4 = 40, per-edge 4 * 16
// = 64 and h_col 12, so 116 bytes beside the twin's. Every sum and product goes through the
// *_or_bad_alloc helpers instead of wrapping.
uint64_t cuda_bposd_host_bytes(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    const auto [n, degree] = list_sizes(checks, n_qubits);
    const uint64_t m = checks.size();
    // h_col, the two offset arrays and four u32 arrays per edge, beside the twin.
    const uint64_t offsets = mul_or_bad_alloc(add_or_bad_alloc(add_or_bad_alloc(n, m), 2), sizeof(uint32_t));
    const uint64_t per_edge = mul_or_bad_alloc(degree, 4 * sizeof(uint32_t));
    const uint64_t tanner = add_or_bad_alloc(add_or_bad_alloc(mul_or_bad_alloc(m, n), offsets), per_edge);
    return add_or_bad_alloc(bposd_core_bytes(n, m, degree), tanner);
}

// Each offsets array takes the start of every edge range and then the edge total. The length of
// range i is therefore offsets[i+1] - offsets[i], which holds only because the twin's ranges are
// contiguous and in order.
TannerCsr tanner_csr(const BpOsdCore& twin) {
    TannerCsr t;
    t.c2q.assign(twin.c2q_flat.begin(), twin.c2q_flat.end());
    t.q2c.assign(twin.q2c_flat.begin(), twin.q2c_flat.end());
    t.c2q_pos = twin.c2q_pos;
    t.q2c_pos = twin.q2c_pos;
    t.c2q_offsets.reserve(twin.n_checks + 1);
    for (const BpEdgeRange& r : twin.c2q_offsets) t.c2q_offsets.push_back(static_cast<uint32_t>(r.start));
    t.c2q_offsets.push_back(static_cast<uint32_t>(twin.n_edges()));
    t.q2c_offsets.reserve(twin.n_qubits + 1);
    for (const BpEdgeRange& r : twin.q2c_offsets) t.q2c_offsets.push_back(static_cast<uint32_t>(r.start));
    t.q2c_offsets.push_back(static_cast<uint32_t>(twin.n_edges()));
    t.h_col.assign(twin.n_checks * twin.n_qubits, 0);
    // Parity, as everywhere else: a qubit listed twice in a check cancels, as
    // it does in the kernel's residual, so OSD-0 solves the system it checks.
    for (uint64_t c = 0; c < twin.n_checks; ++c)
        for (uint32_t q : twin.check_to_qubits[c]) t.h_col[c * twin.n_qubits + q] ^= 1;
    return t;
}

// An engine whose api was never set, such as one dropped inside open_cuda_bposd_engine after a
// failed upload, does nothing here. In that case the context guard's destruction releases what was
// uploaded. A poisoned workspace lock skips the per-buffer frees, and destroying the context
// releases that memory instead.
CudaBpOsdEngine::~CudaBpOsdEngine() {
    if (!api) return;
    const CudaDriverApi& a = *api;
    // Frees must run with the engine's context current, since another context may be current on
    // this thread.
    a.cuCtxSetCurrent(context);
    for (CUdeviceptr p : tanner)
        if (p) a.cuMemFree_v2(p);
    if (!workspace_mutex.poisoned()) {
        for (CUdeviceptr& p : workspace) {
            if (p) free_device(a, context, p);
            p = 0;
        }
        capacity = 0;
    }
    a.cuModuleUnload(module);
    a.cuCtxDestroy_v2(context);
}

// words_per_row = (n_qubits + 32) / 32 leaves room for n_qubits + 1 bits. For example, 13 qubits
// give 1 word and 32 qubits give 2. Scale 1 marks byte buffers and 4 marks 4-byte elements. Slot
// 7's per-shot count is computed from the rows instead of the table.
Result<std::array<uint64_t, 8>> bp_osd_workspace_sizes(const CudaBpOsdEngine& e, uint64_t shots) {
    const uint64_t words_per_row = (e.n_qubits + 32) / 32;
    const uint64_t per_shot[8] = {e.n_checks, e.n_qubits, e.n_qubits, e.total_check_degree, e.total_qubit_degree,
                                  e.n_qubits, e.n_checks, 0};
    const uint64_t scale[8] = {1, 1, 4, 4, 4, 4, 1, 4};
    std::array<uint64_t, 8> out{};
    for (int i = 0; i < 8; ++i) {
        std::optional<uint64_t> n = i == 7 ? checked_mul(words_per_row, e.n_checks) : std::optional(per_shot[i]);
        if (n) n = checked_mul(*n, shots);
        if (n) n = checked_mul(*n, scale[i]);
        // Any overflow, from the row words, the shot count or the element width, is reported with
        // the batch text.
        if (!n) return fail(kBatchTooLarge);
        out[i] = *n;
    }
    return out;
}

Result<std::unique_ptr<CudaBpOsdEngine>> open_cuda_bposd_engine(CheckLists checks, std::optional<uint64_t> n_qubits,
                                                                 double error_rate, uint64_t ordinal,
                                                                 const DriverLoader& load_driver,
                                                                 const NvrtcLoader& load_compiler) {
    // The size checks come before the memory estimate because cuda_bposd_host_bytes requires them
    // to pass.
    if (auto s = check_cuda_bposd_sizes(checks, n_qubits); !s) return fail(s.error());
    // A large index alone can ask for more than the machine holds: refuse it
    // before the driver is opened or anything is allocated.
    require_memory(cuda_bposd_host_bytes(checks, n_qubits));
    auto driver = load_driver();
    if (!driver) return fail(driver.error());
    const CudaDriverApi& api = **driver;
    if (auto s = check_cu_result(api, api.cuInit(0), "cuInit"); !s) return fail(s.error());
    CUdevice device = 0;
    // The ordinal is bounded before the int cast. Unlike open_cuda_device, the device count is not
    // queried, so any refusal by cuDeviceGet gives the same text.
    if (ordinal > static_cast<uint64_t>(INT32_MAX) || api.cuDeviceGet(&device, static_cast<int>(ordinal)) != 0)
        return fail("CUDA device unavailable");
    CUcontext context = nullptr;
    if (api.cuCtxCreate_v2(&context, 0, device) != 0) return fail("CUDA context creation failed");

    // From here on a failure destroys the context, which releases the module and the uploads; so does an
    // exception (a failed host allocation for a huge code).
    struct ContextGuard {
        const CudaDriverApi& api;
        CUcontext context;
        ~ContextGuard() {
            if (context) api.cuCtxDestroy_v2(context);
        }
    } guard{api, context};
    auto failed = [&](const std::string& text) -> Failure { return fail(text); };
    auto loaded = load_gpu_module(api, device, load_compiler,
                                  {.kernel_name = kBpOsdKernelName,
                                   .load_failed = "CUDA module load failed",
                                   .lookup_failed = "CUDA function lookup failed",
                                   .unload_on_failure = false});
    if (!loaded) return failed(loaded.error());
    GpuModule& module = *loaded;

    // The twin's validation comes before anything is derived from the lists.
    auto twin = build_bposd_decoder(std::move(checks), n_qubits, BpMethod::exact, 0, error_rate);
    if (!twin) return failed(twin.error());
    const TannerCsr t = tanner_csr(*twin);

    auto engine = std::make_unique<CudaBpOsdEngine>();
    // Upload order fixes both the tanner slot order read by the kernel launch and the buffer names
    // that appear in failure texts. h_col is the only byte array, so its entry carries no u32
    // vector.
    const std::pair<const char*, const std::vector<uint32_t>*> u32s[] = {
        {"c2q", &t.c2q}, {"c2q_offsets", &t.c2q_offsets}, {"q2c", &t.q2c}, {"q2c_offsets", &t.q2c_offsets},
        {"h_col", nullptr}, {"c2q_pos", &t.c2q_pos}, {"q2c_pos", &t.q2c_pos}};
    for (size_t i = 0; i < 7; ++i) {
        auto p = u32s[i].second ? upload_u32_buffer(api, context, *u32s[i].second, u32s[i].first)
                                : upload_u8_buffer(api, context, t.h_col, "h_col");
        if (!p) return failed(p.error());
        engine->tanner[i] = *p;
    }
    // The api is set only after all seven uploads succeed. Before that, a failure destroys the
    // engine with an empty api, and its destructor leaves the uploads to the context guard.
    engine->api = std::move(driver).value();
    engine->context = context;
    engine->kernel = module.kernel();
    engine->module = module.release();
    engine->n_qubits = twin->n_qubits;
    engine->n_checks = twin->n_checks;
    engine->total_check_degree = t.c2q.size();
    engine->total_qubit_degree = t.q2c.size();
    engine->llr_prior = bp_llr_prior(error_rate);
    engine->twin = std::move(twin).value();
    // Clearing the guard hands the context to the engine, whose destructor now destroys it.
    guard.context = nullptr;  // the engine owns it now
    return engine;
}

namespace {

constexpr const char* kPoisoned = "workspace lock poisoned: poisoned lock: another task failed inside";

template <class F>
Status with_workspace(CudaBpOsdEngine& e, F&& f) {
    return with_poison_lock(e.workspace_mutex, kPoisoned, std::forward<F>(f));
}

// Capacity only grows, so a smaller batch reuses the buffers. The new set is obtained before any
// old buffer is freed, so a failed growth leaves the old workspace and capacity in place.
Status ensure_capacity(CudaBpOsdEngine& e, uint64_t batch) {
    if (e.capacity >= batch) return {};
    auto sizes = bp_osd_workspace_sizes(e, batch);
    if (!sizes) return fail(sizes.error());
    static constexpr const char* names[8] = {"bp_syndromes", "bp_corrections", "bp_beliefs", "bp_msg_c2q",
                                             "bp_msg_q2c",   "bp_sorted",      "bp_residual", "bp_osd_ws"};
    std::vector<BufferRequest> wants;
    for (int i = 0; i < 8; ++i) wants.push_back({names[i], (*sizes)[i]});
    auto got = allocate_device_buffers(*e.api, e.context, wants);
    if (!got) return fail(got.error());
    for (int i = 0; i < 8; ++i) {
        if (e.workspace[i]) free_device(*e.api, e.context, e.workspace[i]);
        e.workspace[i] = (*got)[i];
    }
    e.capacity = batch;
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> bp_osd_decode_batch_on_gpu(CudaBpOsdEngine& e, std::span<const uint8_t> syndromes,
                                                        uint64_t batch) {
    const CudaDriverApi& api = *e.api;
    // An overflowing batch * n_checks is reported as "more" because there is no exact count to
    // print.
    auto expected = checked_mul(batch, e.n_checks);
    if (!expected || *expected != syndromes.size())
        return fail("Expected " + (expected ? std::to_string(*expected) : std::string("more")) +
                    " syndrome bytes, got " + std::to_string(syndromes.size()));
    // The kernel takes the shot count as a u32.
    if (batch >= kU32Limit) return fail(kBatchTooLarge);
    if (auto s = check_cu_result(api, api.cuCtxSetCurrent(e.context), "cuCtxSetCurrent"); !s) return fail(s.error());
    if (auto s = with_workspace(e, [&] { return ensure_capacity(e, batch); }); !s) return fail(s.error());

    std::vector<uint8_t> result;
    // The lock is taken again here so the workspace cannot change between upload, launch and copy
    // back.
    Status run = with_workspace(e, [&]() -> Status {
        const auto& w = e.workspace;
        if (auto s = check_cu_result(api, api.cuMemcpyHtoD_v2(w[0], syndromes.data(), syndromes.size()),
                                     "cuMemcpyHtoD(bp_syndromes)");
            !s)
            return s;
        CUdeviceptr syn = w[0], c2q = e.tanner[0], c2q_off = e.tanner[1], q2c = e.tanner[2], q2c_off = e.tanner[3],
                    h_col = e.tanner[4], c2q_pos = e.tanner[5], q2c_pos = e.tanner[6], cor = w[1], bel = w[2],
                    mc2q = w[3], mq2c = w[4], sorted = w[5], res = w[6], osd = w[7];
        float prior = e.llr_prior;
        uint32_t nq = static_cast<uint32_t>(e.n_qubits), nc = static_cast<uint32_t>(e.n_checks),
                 tc = static_cast<uint32_t>(e.total_check_degree), tq = static_cast<uint32_t>(e.total_qubit_degree),
                 iters = kBpIterations, shots = static_cast<uint32_t>(batch);
        // The order of params must match the kernel's parameter list. h_col comes after sorted
        // rather than with the other Tanner arrays.
        void* params[] = {&syn, &c2q,  &c2q_off, &q2c,  &q2c_off, &c2q_pos, &q2c_pos, &prior,
                          &nq,  &nc,   &tc,      &tq,   &iters,   &cor,     &bel,     &mc2q,
                          &mq2c, &sorted, &h_col, &res, &osd,     &shots};
        // Threads are per shot in blocks of 128. For example, 130 shots give 2 blocks and 20 give
        // 1.
        const unsigned int grid = static_cast<unsigned int>((batch + kBlock - 1) / kBlock);
        if (api.cuLaunchKernel(e.kernel, grid, 1, 1, kBlock, 1, 1, 0, nullptr, params, nullptr) != 0)
            return fail("CUDA kernel launch failed");
        if (api.cuCtxSynchronize() != 0) return fail("CUDA synchronization failed");
        // The result holds one byte per qubit for each shot, read from the corrections buffer.
        result.assign(batch * e.n_qubits, 0);
        if (api.cuMemcpyDtoH_v2(result.data(), cor, result.size()) != 0) return fail("CUDA memcpy D2H failed");
        return {};
    });
    if (!run) return fail(run.error());
    return result;
}

std::vector<uint8_t> bp_osd_decode_batch_on_processor(const CudaBpOsdEngine& e, std::span<const uint8_t> syndromes,
                                                      uint64_t batch) {
    // A clone is decoded so that the engine can stay const while the decoder works.
    const BpOsdCore copy = clone_bposd_decoder(e.twin);
    return bposd_decode_batch_flat(copy, syndromes, batch);
}

}  // namespace velmor::gpu
