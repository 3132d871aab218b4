#include "matching/matching_solver.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "common/stop.h"
#include "common/thread_lease.h"

namespace velmor {
namespace {

using i128 = __int128;

int64_t clamp_weight(int64_t w) { return std::clamp(w, -kMaxSolverWeight, kMaxSolverWeight); }

// Duals of 64 bits hold every run whose duals stay within this bound: with
// weights clamped to 2^58, every slack and step then fits as well.  A run that
// leaves it starts again with 128-bit duals, so both make the same decisions.
std::atomic<int64_t> narrow_dual_limit{kNarrowDualLimitDefault};

constexpr size_t kKeptSolverEdges = size_t{1} << 16;
constexpr size_t kKeptSolverVertices = size_t{1} << 14;

// Primal-dual blossom algorithm for maximum-weight matching over edge lists
// (Galil's O(n^3) formulation).  Vertex duals are stored doubled so that all
// arithmetic stays integral.  Endpoint p of edge k is 2k (its u) or 2k + 1
// (its v); mate holds the endpoint on the far side.
template <class Dual>
class SparseMatcher {
    static constexpr bool kNarrow = sizeof(Dual) == sizeof(int64_t);

public:
    // Takes a problem; loops and edges with an end >= n take no part.  The
    // arrays of the previous problem are reused.
    void load(int n, std::span<const SolverEdge> edges, bool max_cardinality) {
        n_ = n;
        max_card_ = max_cardinality;
        limit_ = narrow_dual_limit.load(std::memory_order_relaxed);
        out_of_bounds_ = false;
        endpoint_.clear();
        weight_.clear();
        origin_.clear();
        nb_off_.assign(size_t(n_) + 2, 0);
        for (size_t k = 0; k < edges.size(); ++k) {
            const auto& e = edges[k];
            if (e.u >= uint64_t(n) || e.v >= uint64_t(n) || e.u == e.v) continue;
            endpoint_.push_back(static_cast<int>(e.u));
            endpoint_.push_back(static_cast<int>(e.v));
            weight_.push_back(clamp_weight(e.weight));
            origin_.push_back(static_cast<int>(k));
            ++nb_off_[e.u + 2];
            ++nb_off_[e.v + 2];
        }
        m_ = static_cast<int>(weight_.size());
        // Counting sort by vertex: afterwards nb_off_[v + 1] is v's first slot,
        // and it becomes v's end as the slots are filled.
        for (int v = 0; v < n_; ++v) nb_off_[v + 2] += nb_off_[v + 1];
        nb_.resize(2 * size_t(m_));
        for (int k = 0; k < m_; ++k) {
            const int u = endpoint_[2 * k], v = endpoint_[2 * k + 1];
            nb_[nb_off_[u + 1]++] = {2 * k + 1, v, 2 * weight_[k]};  // from u, the far end is v
            nb_[nb_off_[v + 1]++] = {2 * k, u, 2 * weight_[k]};
        }
    }

    // The index (into the loaded list) of v's matched edge, or -1.
    int64_t matched_edge(int v) const { return mate_[v] >= 0 ? origin_[mate_[v] / 2] : -1; }

    // Arrays a thread had better not keep after a rare huge problem.
    bool large() const { return weight_.capacity() > kKeptSolverEdges || mate_.capacity() > kKeptSolverVertices; }

    // False when 64-bit duals would leave their bound (run again with 128).
    bool run() {
        const size_t n2 = 2 * size_t(n_);
        int64_t max_weight = 0;
        for (int64_t w : weight_) max_weight = std::max(max_weight, w);
        mate_.assign(size_t(n_), -1);
        label_.assign(n2, 0);
        labelend_.assign(n2, -1);
        inblossom_.resize(size_t(n_));
        for (int v = 0; v < n_; ++v) inblossom_[v] = v;
        parent_.assign(n2, -1);
        if (childs_.size() < n2) {
            childs_.resize(n2);
            endps_.resize(n2);
            bestlist_.resize(n2);
        }
        for (size_t b = 0; b < n2; ++b) {
            childs_[b].clear();
            endps_[b].clear();
            bestlist_[b].clear();
        }
        base_.assign(n2, -1);
        for (int v = 0; v < n_; ++v) base_[v] = v;
        bestedge_.assign(n2, -1);
        bestslack_.assign(n2, kNoSlack);
        bestslackto_.assign(n2, 0);
        has_bestlist_.assign(n2, 0);
        unused_.clear();
        for (int b = n_; b < 2 * n_; ++b) unused_.push_back(b);
        dual_.assign(n2, 0);
        for (int v = 0; v < n_; ++v) dual_[v] = max_weight;
        allow_.assign(size_t(m_), Flag::no);
        bestedgeto_.assign(n2, -1);

        for (int stage = 0; stage < n_; ++stage) {
            stop_point();
            std::fill(label_.begin(), label_.end(), 0);
            std::fill(bestedge_.begin(), bestedge_.end(), -1);
            std::fill(bestslack_.begin(), bestslack_.end(), kNoSlack);
            for (size_t b = size_t(n_); b < n2; ++b) {
                has_bestlist_[b] = 0;
                bestlist_[b].clear();
            }
            std::fill(allow_.begin(), allow_.end(), Flag::no);
            queue_len_ = 0;
            for (int v = 0; v < n_; ++v)
                if (mate_[v] == -1 && label_[inblossom_[v]] == 0) assign_label(v, 1, -1);
            if (!stage_search()) break;
            for (int b = n_; b < 2 * n_; ++b)
                if (parent_[b] == -1 && base_[b] >= 0 && label_[b] == 1 && dual_[b] == 0) expand(b, true);
        }
        return !(kNarrow && out_of_bounds_);
    }

private:
    int n_ = 0, m_ = 0;
    bool max_card_ = false;
    std::vector<int> endpoint_;
    std::vector<int64_t> weight_;
    std::vector<int> origin_;
    // Per adjacency slot: the endpoint index of the far end, that vertex, and
    // twice the edge weight, side by side for the scan.
    struct Neighbour {
        int p;
        int w;
        int64_t weight2;
    };
    std::vector<int> nb_off_;
    std::vector<Neighbour> nb_;
    int64_t limit_ = 0;
    bool out_of_bounds_ = false;
    std::vector<int> mate_, label_, labelend_, inblossom_, parent_, base_, bestedge_;
    // bestslack_[b] is the slack of bestedge_[b] at the current duals (kNoSlack
    // without one), so that an offer is one comparison.
    std::vector<Dual> bestslack_, bestslackto_;
    static constexpr Dual kNoSlack = kNarrow ? Dual(INT64_MAX) : Dual(1) << 120;
    std::vector<std::vector<int>> childs_, endps_, bestlist_;
    std::vector<char> has_bestlist_;
    std::vector<int> unused_;
    std::vector<Dual> dual_;
    // Not char: a char store may alias every array, and the scan would
    // reload them all (about 5% of a solve).
    enum class Flag : uint8_t { no, yes };
    std::vector<Flag> allow_;
    // The scan stack: its first queue_len_ entries; grown by hand so that a
    // push stays inline.
    std::vector<int> queue_;
    size_t queue_len_ = 0;
    void push_queue(int v) {
        if (queue_len_ == queue_.size()) queue_.resize(2 * queue_len_ + 64);
        queue_[queue_len_++] = v;
    }
    std::vector<int> bestedgeto_, touched_;
    std::vector<int> leaf_stack_;
    std::vector<int> path_;
    std::vector<std::pair<int, int>> aug_stack_;
    std::vector<int> expand_stack_;

    Dual slack(int k) const { return dual_[endpoint_[2 * k]] + dual_[endpoint_[2 * k + 1]] - 2 * Dual(weight_[k]); }

    // Makes k the best edge of b when it is the first or strictly tighter.
    void offer_best(int b, int k, Dual k_slack) {
        if (k_slack < bestslack_[b]) {
            bestedge_[b] = k;
            bestslack_[b] = k_slack;
        }
    }
    void clear_best(int b) {
        bestedge_[b] = -1;
        bestslack_[b] = kNoSlack;
    }

    // Keeps 64-bit duals inside the bound where all their arithmetic is exact.
    void check_bound(Dual d) {
        if constexpr (kNarrow) out_of_bounds_ |= d > limit_ || d < -limit_;
    }

    static int& at(std::vector<int>& v, int j) { return v[size_t(j < 0 ? j + int(v.size()) : j)]; }

    // Calls f(leaf) for every vertex inside b; f returns false to stop early.
    // Never nested: the callbacks below do not walk leaves themselves.
    template <class F>
    void for_leaves(int b, F&& f) {
        if (b < n_) {
            f(b);
            return;
        }
        leaf_stack_.clear();
        leaf_stack_.push_back(b);
        while (!leaf_stack_.empty()) {
            int t = leaf_stack_.back();
            leaf_stack_.pop_back();
            if (t < n_) {
                if (!f(t)) return;
                continue;
            }
            const auto& ch = childs_[t];
            for (size_t i = ch.size(); i-- > 0;) leaf_stack_.push_back(ch[i]);
        }
    }

    void assign_label(int w, int t, int p) {
        for (;;) {
            int b = inblossom_[w];
            label_[w] = label_[b] = t;
            labelend_[w] = labelend_[b] = p;
            clear_best(w);
            clear_best(b);
            if (t == 1) {
                for_leaves(b, [&](int v) {
                    push_queue(v);
                    return true;
                });
                return;
            }
            // An inner blossom: its base's partner becomes outer.
            int base = base_[b];
            w = endpoint_[mate_[base]];
            t = 1;
            p = mate_[base] ^ 1;
        }
    }

    int scan_blossom(int v, int w) {
        path_.clear();
        int base = -1;
        while (v != -1 || w != -1) {
            int b = inblossom_[v];
            if (label_[b] & 4) {
                base = base_[b];
                break;
            }
            path_.push_back(b);
            label_[b] = 5;
            if (labelend_[b] == -1) {
                v = -1;
            } else {
                v = endpoint_[labelend_[b]];
                b = inblossom_[v];
                v = endpoint_[labelend_[b]];
            }
            if (w != -1) std::swap(v, w);
        }
        for (int b : path_) label_[b] = 1;
        return base;
    }

    void add_blossom(int base, int k) {
        int v = endpoint_[2 * k], w = endpoint_[2 * k + 1];
        int bb = inblossom_[base], bv = inblossom_[v], bw = inblossom_[w];
        int b = unused_.back();
        unused_.pop_back();
        base_[b] = base;
        parent_[b] = -1;
        parent_[bb] = b;
        auto& path = childs_[b];
        auto& endps = endps_[b];
        path.clear();
        endps.clear();
        while (bv != bb) {
            parent_[bv] = b;
            path.push_back(bv);
            endps.push_back(labelend_[bv]);
            v = endpoint_[labelend_[bv]];
            bv = inblossom_[v];
        }
        path.push_back(bb);
        std::reverse(path.begin(), path.end());
        std::reverse(endps.begin(), endps.end());
        endps.push_back(2 * k);
        while (bw != bb) {
            parent_[bw] = b;
            path.push_back(bw);
            endps.push_back(labelend_[bw] ^ 1);
            w = endpoint_[labelend_[bw]];
            bw = inblossom_[w];
        }
        label_[b] = 1;
        labelend_[b] = labelend_[bb];
        dual_[b] = 0;
        for_leaves(b, [&](int x) {
            if (label_[inblossom_[x]] == 2) push_queue(x);
            inblossom_[x] = b;
            return true;
        });
        // Least-slack edge from the new blossom to each neighbouring outer blossom.
        touched_.clear();
        // Edge e, whose far end from the blossom is j, with slack se.
        auto consider_to = [&](int e, int j, Dual se) {
            int bj = inblossom_[j];
            if (bj != b && label_[bj] == 1) {
                if (bestedgeto_[bj] == -1) {
                    touched_.push_back(bj);
                    bestedgeto_[bj] = e;
                    bestslackto_[bj] = se;
                } else if (se < bestslackto_[bj]) {
                    bestedgeto_[bj] = e;
                    bestslackto_[bj] = se;
                }
            }
        };
        auto consider = [&](int e) {
            int j = endpoint_[2 * e + 1];
            if (inblossom_[j] == b) j = endpoint_[2 * e];
            consider_to(e, j, slack(e));
        };
        for (int sub : childs_[b]) {
            if (!has_bestlist_[sub]) {
                for_leaves(sub, [&](int x) {
                    const Dual dual_x = dual_[x];
                    for (int q = nb_off_[x]; q < nb_off_[x + 1]; ++q) {
                        const Neighbour& nb = nb_[q];
                        consider_to(nb.p / 2, nb.w, dual_x + dual_[nb.w] - Dual(nb.weight2));
                    }
                    return true;
                });
            } else {
                for (int e : bestlist_[sub]) consider(e);
            }
            has_bestlist_[sub] = 0;
            bestlist_[sub].clear();
            clear_best(sub);
        }
        std::sort(touched_.begin(), touched_.end());
        auto& list = bestlist_[b];
        list.clear();
        clear_best(b);
        for (int bj : touched_) {
            list.push_back(bestedgeto_[bj]);
            offer_best(b, bestedgeto_[bj], bestslackto_[bj]);
            bestedgeto_[bj] = -1;
        }
        has_bestlist_[b] = 1;
    }

    void expand(int b0, bool endstage) {
        expand_stack_.clear();
        expand_stack_.push_back(b0);
        while (!expand_stack_.empty()) {
            int b = expand_stack_.back();
            expand_stack_.pop_back();
            for (int s : childs_[b]) {
                parent_[s] = -1;
                if (s < n_) {
                    inblossom_[s] = s;
                } else if (endstage && dual_[s] == 0) {
                    expand_stack_.push_back(s);  // expanded in turn, independently
                } else {
                    for_leaves(s, [&](int x) {
                        inblossom_[x] = s;
                        return true;
                    });
                }
            }
            if (!endstage && label_[b] == 2) relabel_expanded(b);
            label_[b] = labelend_[b] = -1;
            childs_[b].clear();
            endps_[b].clear();
            base_[b] = -1;
            has_bestlist_[b] = 0;
            bestlist_[b].clear();
            clear_best(b);
            unused_.push_back(b);
        }
    }

    // Relabels the sub-blossoms of an inner blossom being expanded mid-stage.
    void relabel_expanded(int b) {
        auto& ch = childs_[b];
        auto& ep = endps_[b];
        int entrychild = inblossom_[endpoint_[labelend_[b] ^ 1]];
        int j = static_cast<int>(std::find(ch.begin(), ch.end(), entrychild) - ch.begin());
        int jstep, endptrick;
        if (j & 1) {
            j -= static_cast<int>(ch.size());
            jstep = 1;
            endptrick = 0;
        } else {
            jstep = -1;
            endptrick = 1;
        }
        int p = labelend_[b];
        while (j != 0) {
            label_[endpoint_[p ^ 1]] = 0;
            label_[endpoint_[at(ep, j - endptrick) ^ endptrick ^ 1]] = 0;
            assign_label(endpoint_[p ^ 1], 2, p);
            allow_[at(ep, j - endptrick) / 2] = Flag::yes;
            j += jstep;
            p = at(ep, j - endptrick) ^ endptrick;
            allow_[p / 2] = Flag::yes;
            j += jstep;
        }
        int bv = at(ch, j);
        label_[endpoint_[p ^ 1]] = label_[bv] = 2;
        labelend_[endpoint_[p ^ 1]] = labelend_[bv] = p;
        clear_best(bv);
        j += jstep;
        while (at(ch, j) != entrychild) {
            bv = at(ch, j);
            if (label_[bv] == 1) {
                j += jstep;
                continue;
            }
            int found = -1;
            for_leaves(bv, [&](int x) {
                if (label_[x] != 0) {
                    found = x;
                    return false;
                }
                return true;
            });
            if (found != -1) {
                label_[found] = 0;
                label_[endpoint_[mate_[base_[bv]]]] = 0;
                assign_label(found, 2, labelend_[found]);
            }
            j += jstep;
        }
    }

    // Swaps matched and unmatched edges on the even path from vertex v to
    // the base of b, making v the new base.  Sub-blossoms are independent of
    // each other, so they are processed from an explicit stack.
    void augment_blossom(int b0, int v0) {
        aug_stack_.clear();
        aug_stack_.emplace_back(b0, v0);
        while (!aug_stack_.empty()) {
            auto [b, v] = aug_stack_.back();
            aug_stack_.pop_back();
            int t = v;
            while (parent_[t] != b) t = parent_[t];
            if (t >= n_) aug_stack_.emplace_back(t, v);
            auto& ch = childs_[b];
            auto& ep = endps_[b];
            int i = static_cast<int>(std::find(ch.begin(), ch.end(), t) - ch.begin());
            int j = i, jstep, endptrick;
            if (i & 1) {
                j -= static_cast<int>(ch.size());
                jstep = 1;
                endptrick = 0;
            } else {
                jstep = -1;
                endptrick = 1;
            }
            while (j != 0) {
                j += jstep;
                t = at(ch, j);
                int p = at(ep, j - endptrick) ^ endptrick;
                if (t >= n_) aug_stack_.emplace_back(t, endpoint_[p]);
                j += jstep;
                t = at(ch, j);
                if (t >= n_) aug_stack_.emplace_back(t, endpoint_[p ^ 1]);
                mate_[endpoint_[p]] = p ^ 1;
                mate_[endpoint_[p ^ 1]] = p;
            }
            std::rotate(ch.begin(), ch.begin() + i, ch.end());
            std::rotate(ep.begin(), ep.begin() + i, ep.end());
            base_[b] = v;
        }
    }

    void augment_matching(int k) {
        for (int side = 0; side < 2; ++side) {
            int s = endpoint_[2 * k + side];
            int p = 2 * k + 1 - side;
            for (;;) {
                int bs = inblossom_[s];
                if (bs >= n_) augment_blossom(bs, s);
                mate_[s] = p;
                if (labelend_[bs] == -1) break;
                int t = endpoint_[labelend_[bs]];
                int bt = inblossom_[t];
                s = endpoint_[labelend_[bt]];
                int j = endpoint_[labelend_[bt] ^ 1];
                if (bt >= n_) augment_blossom(bt, j);
                mate_[j] = labelend_[bt];
                p = labelend_[bt] ^ 1;
            }
        }
    }

    // One stage: grows the alternating forest until an augmentation (true)
    // or until no further augmentation can help (false).
    bool stage_search() {
        for (;;) {
            while (queue_len_ > 0) {
                int v = queue_[--queue_len_];
                // Duals change only between scans; v's blossom may grow within one.
                const Dual dual_v = dual_[v];
                int bv = inblossom_[v];
                for (int q = nb_off_[v]; q < nb_off_[v + 1]; ++q) {
                    const Neighbour& nb = nb_[q];
                    int p = nb.p;
                    int k = p / 2;
                    int w = nb.w;
                    const int bw = inblossom_[w];
                    if (bv == bw) continue;
                    Dual kslack = 0;
                    if (allow_[k] == Flag::no) {
                        kslack = dual_v + dual_[w] - Dual(nb.weight2);
                        if (kslack <= 0) allow_[k] = Flag::yes;
                    }
                    if (allow_[k] == Flag::yes) {
                        if (label_[bw] == 0) {
                            assign_label(w, 2, p ^ 1);
                        } else if (label_[bw] == 1) {
                            int base = scan_blossom(v, w);
                            if (base >= 0) {
                                add_blossom(base, k);
                                bv = inblossom_[v];
                            } else {
                                augment_matching(k);
                                return true;
                            }
                        } else if (label_[w] == 0) {
                            label_[w] = 2;
                            labelend_[w] = p ^ 1;
                        }
                    } else if (label_[bw] == 1) {
                        offer_best(bv, k, kslack);
                    } else if (label_[w] == 0) {
                        offer_best(w, k, kslack);
                    }
                }
            }
            int type = -1, dedge = -1, dblossom = -1;
            Dual delta = 0;
            if (!max_card_) {
                type = 1;
                delta = dual_[0];
                for (int v = 1; v < n_; ++v) delta = std::min(delta, dual_[v]);
            }
            // The least step of each kind in one pass, each the first of its
            // least; taken in kind order, a later kind only when strictly less,
            // which is what three passes in a row would choose.
            Dual d2 = 0, d3 = 0, d4 = 0;
            int e2 = -1, e3 = -1, b4 = -1;
            for (int v = 0; v < n_; ++v) {
                if (bestedge_[v] != -1) {
                    if (label_[inblossom_[v]] == 0 && (e2 == -1 || bestslack_[v] < d2)) d2 = bestslack_[v], e2 = bestedge_[v];
                    if (parent_[v] == -1 && label_[v] == 1 && (e3 == -1 || bestslack_[v] / 2 < d3))
                        d3 = bestslack_[v] / 2, e3 = bestedge_[v];
                }
            }
            for (int b = n_; b < 2 * n_; ++b) {
                if (parent_[b] != -1) continue;
                if (bestedge_[b] != -1 && label_[b] == 1 && (e3 == -1 || bestslack_[b] / 2 < d3))
                    d3 = bestslack_[b] / 2, e3 = bestedge_[b];
                if (base_[b] >= 0 && label_[b] == 2 && (b4 == -1 || dual_[b] < d4)) d4 = dual_[b], b4 = b;
            }
            if (e2 != -1 && (type == -1 || d2 < delta)) delta = d2, type = 2, dedge = e2;
            if (e3 != -1 && (type == -1 || d3 < delta)) delta = d3, type = 3, dedge = e3;
            if (b4 != -1 && (type == -1 || d4 < delta)) delta = d4, type = 4, dblossom = b4;
            if (type == -1) {
                // Maximum cardinality reached: a last update keeps the duals consistent.
                type = 1;
                Dual lo = dual_[0];
                for (int v = 1; v < n_; ++v) lo = std::min(lo, dual_[v]);
                delta = std::max<Dual>(0, lo);
            }
            for (int v = 0; v < n_; ++v) {
                const int t = label_[inblossom_[v]];
                dual_[v] += t == 1 ? -delta : t == 2 ? delta : Dual(0);
                check_bound(dual_[v]);
            }
            for (int b = 0; b < n_; ++b)
                if (bestedge_[b] != -1) bestslack_[b] = slack(bestedge_[b]);
            for (int b = n_; b < 2 * n_; ++b) {
                if (base_[b] >= 0 && parent_[b] == -1) {
                    if (label_[b] == 1)
                        dual_[b] += delta;
                    else if (label_[b] == 2)
                        dual_[b] -= delta;
                    check_bound(dual_[b]);
                }
                if (bestedge_[b] != -1) bestslack_[b] = slack(bestedge_[b]);
            }
            if (kNarrow && out_of_bounds_) return false;
            if (type == 1) return false;
            if (type == 2) {
                allow_[dedge] = Flag::yes;
                int i = endpoint_[2 * dedge], j = endpoint_[2 * dedge + 1];
                if (label_[inblossom_[i]] == 0) std::swap(i, j);
                push_queue(i);
            } else if (type == 3) {
                allow_[dedge] = Flag::yes;
                push_queue(endpoint_[2 * dedge]);
            } else {
                expand(dblossom, false);
            }
        }
    }
};

class DoublingSolver final : public MatchingSolver {
public:
    // Virtual vertices are removed by doubling: every real vertex r gets a
    // copy r', the edge r-r' carries r's cheapest edge to a virtual vertex,
    // and each real edge a-b is mirrored by a free edge a'-b'.  Perfect
    // matchings of the doubled graph are exactly the solutions of the
    // original problem, at the same weight.  Minimum weight among maximum-
    // cardinality matchings is a maximum-weight matching with cardinality
    // forced, under weights (largest + 1 - weight).
    std::vector<uint64_t> solve(uint64_t n_vertices, std::span<const SolverEdge> edges,
                                std::span<const uint64_t> virtual_vertices) override {
        if (n_vertices == 0) return {};
        if (n_vertices > uint64_t{INT32_MAX} / 2 || edges.size() > size_t{INT32_MAX} / 8) throw std::bad_alloc();
        std::vector<char> is_virtual(n_vertices, 0);
        for (uint64_t v : virtual_vertices)
            if (v < n_vertices) is_virtual[v] = 1;
        const bool doubled = std::find(is_virtual.begin(), is_virtual.end(), 1) != is_virtual.end();
        std::vector<int> index(n_vertices, -1);
        int real = 0;
        for (uint64_t v = 0; v < n_vertices; ++v)
            if (!is_virtual[v]) index[v] = real++;

        std::vector<SolverEdge> g;        // the matched graph
        std::vector<int64_t> origin;      // its source edge index, or -1 (mirror)
        std::vector<int64_t> to_virtual(size_t(real), -1);
        for (size_t k = 0; k < edges.size(); ++k) {
            const auto& e = edges[k];
            if (e.u >= n_vertices || e.v >= n_vertices || e.u == e.v) continue;
            bool vu = is_virtual[e.u], vv = is_virtual[e.v];
            if (vu && vv) continue;
            if (!vu && !vv) {
                int a = index[e.u], b = index[e.v];
                g.push_back(SolverEdge{uint64_t(a), uint64_t(b), clamp_weight(e.weight)});
                origin.push_back(int64_t(k));
                if (doubled) {
                    g.push_back(SolverEdge{uint64_t(real + a), uint64_t(real + b), 0});
                    origin.push_back(-1);
                }
                continue;
            }
            int r = index[vu ? e.v : e.u];
            int64_t& best = to_virtual[r];
            if (best == -1 || clamp_weight(e.weight) < clamp_weight(edges[best].weight)) best = int64_t(k);
        }
        for (int r = 0; r < real; ++r) {
            if (to_virtual[r] == -1) continue;
            g.push_back(SolverEdge{uint64_t(r), uint64_t(real + r), clamp_weight(edges[to_virtual[r]].weight)});
            origin.push_back(to_virtual[r]);
        }
        int64_t largest = 0;
        for (const auto& e : g) largest = std::max(largest, e.weight);
        for (auto& e : g) e.weight = largest + 1 - e.weight;  // <= 2^59 + 1, >= 1

        const int nv = doubled ? 2 * real : real;
        auto matched = sparse_max_weight_matching(uint64_t(nv), g, true);
        std::vector<uint64_t> chosen;
        for (int v = 0; v < real; ++v) {
            int64_t e = matched[v];
            if (e < 0 || origin[e] < 0) continue;
            // Each real edge is seen from both ends; keep it once.
            const auto& ge = g[e];
            if (ge.v < uint64_t(real) && int(ge.v) == v) continue;
            chosen.push_back(uint64_t(origin[e]));
        }
        std::sort(chosen.begin(), chosen.end());
        return chosen;
    }
};

}  // namespace

std::vector<int64_t> sparse_max_weight_matching(uint64_t n, std::span<const SolverEdge> edges, bool max_cardinality) {
    if (n == 0) return {};
    if (n > uint64_t{INT32_MAX} / 2 || edges.size() > size_t{INT32_MAX} / 2) throw std::bad_alloc();
    std::vector<int64_t> out(n);
    auto read = [&](const auto& m) {
        for (uint64_t v = 0; v < n; ++v) out[v] = m.matched_edge(int(v));
    };
    // 64-bit duals first, on the thread's warm arrays; the rare run that
    // would leave their bound again in 128 bits, from the start.
    ThreadLease<SparseMatcher<int64_t>> narrow;
    narrow->load(static_cast<int>(n), edges, max_cardinality);
    if (narrow->run()) {
        read(*narrow);
    } else {
        SparseMatcher<i128> wide;
        wide.load(static_cast<int>(n), edges, max_cardinality);
        wide.run();
        read(wide);
    }
    // A thread keeps the arrays of everyday problems, not of a rare huge one.
    if (narrow->large()) *narrow = SparseMatcher<int64_t>{};
    return out;
}

std::unique_ptr<MatchingSolver> new_matching_solver() { return std::make_unique<DoublingSolver>(); }

void set_narrow_dual_limit_for_tests(int64_t limit) {
    narrow_dual_limit.store(std::clamp<int64_t>(limit, 0, kNarrowDualLimitDefault), std::memory_order_relaxed);
}

}  // namespace velmor
