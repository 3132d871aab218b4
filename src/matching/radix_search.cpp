/*
 * Implements the radix bucket queue and the nearest-defect search over the sparse blossom
 * decoder's adjacency. The queue files each entry once, by the bit length of its priority above
 * the last popped one, and pop takes the smallest entry of the lowest non-empty bucket. Because
 * pop moves last_popped, it changes where later pushes land. The search reuses one distance array
 * and one observable array across sources. A shared seen-pair set makes the first source to reach
 * a pair the only one that reports it.
 */
#include "matching/radix_search.h"

#include <algorithm>
#include <bit>
#include <new>
#include <unordered_set>

#include "common/fmt.h"

namespace velmor {

// Example: with last popped 7, priority 11 differs by 4, whose bit width is 3, so it goes to
// bucket 3.
size_t RadixBucketQueue::bucket_of(uint32_t priority) const {
    if (priority <= last_popped_) return 0;
    return static_cast<size_t>(std::bit_width(priority - last_popped_));
}

void RadixBucketQueue::push(const RadixEntry& e) {
    buckets_[bucket_of(e.priority)].push_back(e);
    ++size_;
}

std::optional<RadixEntry> RadixBucketQueue::pop() {
    for (auto& bucket : buckets_) {
        if (bucket.empty()) continue;
        size_t best = 0;
        // Strict less-than keeps the earliest entry on equal priorities.
        for (size_t i = 1; i < bucket.size(); ++i)
            if (bucket[i].priority < bucket[best].priority) best = i;
        RadixEntry e = bucket[best];
        bucket.erase(bucket.begin() + static_cast<std::ptrdiff_t>(best));
        --size_;
        // This can move down, since a later pop may come from a higher bucket with a smaller
        // priority.
        last_popped_ = e.priority;
        return e;
    }
    return std::nullopt;
}

namespace {

struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
        return std::hash<uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
};

// A saturated sum equals the unreached marker, so it never passes the nd < dist[nb] test.
inline uint32_t saturating_add(uint32_t a, uint32_t b) {
    uint32_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT32_MAX : r;
}

}  // namespace

Result<std::vector<NearestPair>> k_nearest_via_radix(const SparseBlossomDecoder& d, std::span<const uint64_t> defects,
                                                     uint64_t k) {
    std::vector<NearestPair> results;
    // This return comes before the bounds check, so out-of-range defects with k = 0 still give an
    // empty result.
    if (defects.empty() || k == 0) return results;
    for (uint64_t s : defects)
        if (s >= d.n_checks)
            return fail(format_message("index out of bounds: the len is {} but the index is {}",
                                       {std::to_string(d.n_checks), std::to_string(s)}));

    const size_t n = static_cast<size_t>(d.n_checks);
    std::vector<uint8_t> is_defect(n, 0);
    for (uint64_t s : defects) is_defect[s] = 1;
    std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> seen;
    // One set of arrays for every source, reset through the checks it touched.
    std::vector<uint32_t> dist(n, UINT32_MAX);
    std::vector<uint64_t> obs(n, 0);
    std::vector<uint64_t> touched;

    for (uint64_t s : defects) {
        // Only checks reached by the previous source are reset, so each reset costs no more than
        // that search did.
        for (uint64_t c : touched) dist[c] = UINT32_MAX, obs[c] = 0;
        touched.clear();
        RadixBucketQueue queue;
        dist[s] = 0;
        touched.push_back(s);
        queue.push({0, s, s, 0, 0});
        uint64_t found = 0;
        while (auto popped = queue.pop()) {
            const RadixEntry e = *popped;
            const uint64_t c = e.check;
            if (c != s) {
                // This skips an entry whose check was later improved to a smaller distance.
                if (e.distance > dist[c]) continue;
                if (is_defect[c]) {
                    std::pair<uint64_t, uint64_t> key{std::min(s, c), std::max(s, c)};
                    if (seen.insert(key).second) {
                        results.push_back({key.first, key.second, e.distance, e.observables});
                        if (++found == k) break;  // c is not expanded
                    }
                }
            }
            for (const SparseGraphEdge& edge : d.adjacency[c]) {
                const uint32_t nd = saturating_add(e.distance, sparse_edge_cost(d, edge));
                const uint64_t nb = edge.neighbour;
                if (nd < dist[nb]) {
                    if (dist[nb] == UINT32_MAX) touched.push_back(nb);
                    dist[nb] = nd;
                    // The mask is the path's mask so far, plus this edge's observables, plus bit
                    // (qubit mod 64).
                    obs[nb] = edge.observables | (uint64_t{1} << (edge.qubit % 64)) | e.observables;
                    queue.push({nd, nb, s, obs[nb], nd});
                }
            }
        }
    }
    // The sort is stable, so pairs at equal distance keep the order in which their sources found
    // them.
    std::stable_sort(results.begin(), results.end(),
                     [](const NearestPair& a, const NearestPair& b) { return a.distance < b.distance; });
    return results;
}

}  // namespace velmor
