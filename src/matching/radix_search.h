// Nearest-defect reporting over the sparse blossom decoder's cost graph:
// from each defect in turn, a search ordered by a radix bucket queue reports
// up to k defects not yet paired by an earlier source, with the path cost and
// the observable mask of the path.
//
// The bucket queue is not a priority queue: an entry's bucket is fixed when
// it is pushed (bit length of its priority above the last popped one) and
// never moves, so a later, larger priority in a lower bucket can leave before
// a smaller one.  Reported distances follow that order and can exceed the
// shortest path; callers depend on exactly this order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "matching/sparse_blossom.h"

namespace velmor {

struct RadixEntry {
    uint32_t priority;
    uint64_t check;
    uint64_t source;
    uint64_t observables;
    uint32_t distance;  // equal to priority
    bool operator==(const RadixEntry&) const = default;
};

class RadixBucketQueue {
public:
    static constexpr size_t kBuckets = 33;

    // Bucket 0 when the priority is at most the last popped one, otherwise
    // the bit length (1 .. 32) of the difference; appended at the end.
    void push(const RadixEntry& e);
    // From the lowest non-empty bucket, the smallest priority, earliest first
    // on ties; the others keep their order.  Sets last_popped.
    std::optional<RadixEntry> pop();
    bool empty() const { return size_ == 0; }
    uint32_t last_popped() const { return last_popped_; }
    // Bucket a priority would go to now.
    size_t bucket_of(uint32_t priority) const;

private:
    std::array<std::vector<RadixEntry>, kBuckets> buckets_;
    size_t size_ = 0;
    uint32_t last_popped_ = 0;
};

struct NearestPair {
    uint64_t first;   // the smaller check
    uint64_t second;  // the larger check
    uint32_t distance;
    uint64_t observables;  // OR of 1 << (qubit mod 64) along the path
    bool operator==(const NearestPair&) const = default;
};

// Searches from each defect in the given order, reporting each pair of
// defects once (by the first source to reach it) and at most k new pairs per
// source; the result is stably sorted by distance.  Empty without searching
// for no defects or k = 0.  Fails (internal failure, no partial result) when
// a defect is not below n_checks.  Reads the record's costs; changes nothing.
Result<std::vector<NearestPair>> k_nearest_via_radix(const SparseBlossomDecoder& d, std::span<const uint64_t> defects,
                                                     uint64_t k);

}  // namespace velmor
