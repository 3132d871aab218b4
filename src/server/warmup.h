// The warm-up: four decoders built and timed on a toy code when the server
// starts, and the process-wide table that keeps the measurements.
#pragma once

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "common/poison_mutex.h"

namespace velmor::server {

using LatencyRow = std::pair<std::string, double>;  // backend name, microseconds

class WarmupTable {
public:
    struct Snapshot {
        bool prewarmed = false;
        std::vector<LatencyRow> latencies;
        bool poisoned = false;  // a holder failed; the other members are the defaults
    };

    Snapshot snapshot();
    // The prewarmed flag; false while the lock carries a failed holder's mark.
    bool prewarmed();
    // False when the lock carries a failed holder's mark: nothing is stored.
    bool store(std::vector<LatencyRow> rows);
    // The failed-holder mark, as a fault while storing leaves it.
    void poison_for_test();

private:
    PoisonMutex mu_;
    bool prewarmed_ = false;  // never set back to false
    std::vector<LatencyRow> latencies_;
};

// The process-wide table.  Never destroyed: detached threads may use it while
// the process exits.
WarmupTable& warmup_table();

// Builds, decodes once and times FAST_UNION_FIND, EXACT_BLOSSOM,
// SPARSE_BLOSSOM and BPOSD on the toy code, in that order; a backend whose
// build fails has no row.
std::vector<LatencyRow> measure_backends();

// The warm-up thread's body: measures, stores into `table`, then signals.
// Never throws; the signal is sent in every case.
void warm_up_backends(WarmupTable& table, std::promise<void> done) noexcept;

}  // namespace velmor::server
