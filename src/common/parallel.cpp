#include "common/parallel.h"

#include <tbb/global_control.h>

namespace velmor {

size_t pool_concurrency() {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

}  // namespace velmor
