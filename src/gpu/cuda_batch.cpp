/*
 * Checks the inputs of the CUDA union-find decoder against its kernel's 32-bit limits, opens a
 * device and a current context through a driver table passed in by the caller, and builds the
 * union-find engine on that context. open_cuda_uf_engine runs these steps in a fixed order:
 * argument checks, driver load, device and context, then the engine build. Failures come back as
 * Result texts. Once the context exists, a failed build or an exception thrown while building
 * destroys it before control leaves.
 */
#include "gpu/cuda_batch.h"

#include <cstdlib>
#include <string>

namespace velmor::gpu {

// Parses the ordinal with no locale and no sign other than '+'. Examples: "+3" gives 3, "3x" and
// "-1" give 0, and "18446744073709551616" (2^64) overflows and gives 0. A bad value therefore
// cannot be told apart from an explicit "0".
uint64_t parse_device_ordinal(const char* text) {
    if (!text) return 0;
    const char* p = text;
    if (*p == '+') ++p;
    // A lone "+" or an empty string would otherwise leave v at 0 by accident; returning here keeps
    // that case explicit.
    if (*p == '\0') return 0;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        // The multiply and the add are each checked, so a value wrapping past 2^64 - 1 is refused
        // instead of producing a small ordinal.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v))
            return 0;
    }
    return v;
}

uint64_t device_ordinal_from_env() { return parse_device_ordinal(std::getenv("VELMOR_CUDA_DEVICE_ID")); }

// The m found by the scan is the largest qubit index, so with n_qubits given every index must be
// below it. For example, {{0, 5}} with n_qubits 5 fails with "qubit index 5 is outside
// n_qubits=5". Without n_qubits only the emptiness and check-count limits apply.
Status check_cuda_uf_args(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    if (checks.empty()) return fail("check_to_qubits must be non-empty");
    uint64_t m = 0;
    for (const auto& c : checks) {
        if (c.empty()) return fail("CUDA stabilizer checks must be non-empty");
        for (uint32_t q : c) m = std::max<uint64_t>(m, q);
    }
    // The kernel receives the check count as a u32, so 2^32 or more checks cannot be passed.
    if (checks.size() >= (uint64_t{1} << 32)) return fail("CUDA check count exceeds u32 kernel limit");
    if (n_qubits) {
        if (*n_qubits == 0) return fail("n_qubits must be positive");
        if (m >= *n_qubits)
            return fail("qubit index " + std::to_string(m) + " is outside n_qubits=" + std::to_string(*n_qubits));
        // This check comes after the index check, so an index outside a huge n_qubits is reported
        // first.
        if (*n_qubits >= (uint64_t{1} << 32)) return fail("CUDA qubit count exceeds u32 kernel limit");
    }
    return {};
}

// A device count below 1 is reported before the ordinal range, so a machine with no devices gets
// "No CUDA device found" rather than an out-of-range text. The range check also bounds the later
// cast of ordinal to int.
Result<OpenedDevice> open_cuda_device(const CudaDriverApi& api, uint64_t ordinal) {
    if (auto s = check_cu_result(api, api.cuInit(0), "cuInit"); !s) return fail(s.error());
    int count = 0;
    if (auto s = check_cu_result(api, api.cuDeviceGetCount(&count), "cuDeviceGetCount"); !s) return fail(s.error());
    if (count < 1) return fail("No CUDA device found");
    if (ordinal >= static_cast<uint64_t>(count))
        return fail("CUDA device_id " + std::to_string(ordinal) + " out of range (found " + std::to_string(count) +
                    " devices)");
    OpenedDevice d;
    if (auto s = check_cu_result(api, api.cuDeviceGet(&d.device, static_cast<int>(ordinal)), "cuDeviceGet"); !s)
        return fail(s.error());
    if (auto s = check_cu_result(api, api.cuCtxCreate_v2(&d.context, 0, d.device), "cuCtxCreate"); !s)
        return fail(s.error());
    // Only this step runs after the context exists, so it is the only one that has to destroy the
    // context on failure.
    if (auto s = check_cu_result(api, api.cuCtxSetCurrent(d.context), "cuCtxSetCurrent"); !s) {
        api.cuCtxDestroy_v2(d.context);
        return fail(s.error());
    }
    return d;
}

Result<std::unique_ptr<CudaUfEngine>> open_cuda_uf_engine(CheckLists checks, std::optional<uint64_t> n_qubits,
                                                           const std::optional<std::vector<double>>& edge_weights,
                                                           uint64_t ordinal, const DriverLoader& load_driver,
                                                           const NvrtcLoader& load_compiler) {
    if (auto s = check_cuda_uf_args(checks, n_qubits); !s) return fail(s.error());
    auto driver = load_driver();
    if (!driver) return fail(driver.error());
    const CudaDriverApi& api = **driver;
    auto dev = open_cuda_device(api, ordinal);
    if (!dev) return fail(dev.error());
    // A failed host allocation while building must not leave the context (and what it holds) behind.
    auto engine = [&] {
        try {
            return build_cuda_uf_engine(*driver, dev->context, dev->device, std::move(checks), n_qubits, edge_weights,
                                        load_compiler);
        } catch (...) {
            api.cuCtxDestroy_v2(dev->context);
            throw;
        }
    }();
    if (!engine) {
        api.cuCtxDestroy_v2(dev->context);
        return fail(engine.error());
    }
    return engine;
}

}  // namespace velmor::gpu
