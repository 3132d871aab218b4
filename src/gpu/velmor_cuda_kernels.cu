// Velmor GPU kernels, compiled at run time to PTX.  Self-contained: no header,
// no shared memory, no atomics, no warp primitives, no device functions.
//
// uf_decode_batch_cuda: one thread per syndrome, a faithful translation of the
// processor union-find decode (uf_core::decode_into): clusters grow from the
// defects until none is odd, then a spanning forest of each cluster is peeled
// leaves first.  On an unweighted graph its output is identical to the
// processor decoder's.  With edge_len set, clusters grow by adaptive time steps.
// Per-thread scratch, N = n_nodes, E = n_edges:
//   s32: 6N + 1 + 4E words  parent[N] off[N+1] cursor[N] adj_to[2E] adj_q[2E]
//                           tparent[N] tqubit[N] order[N]
//   s8:  5N + E bytes       rnk[N] parity[N] has_bnd[N] node_par[N] visited[N] support[E]
//   sf:  E floats           weighted growth only
//
// bp_osd_decode_batch_cuda: one thread per syndrome; a fixed number of
// min-sum belief-propagation iterations on the Tanner graph, then OSD-0:
// Gauss-Jordan elimination over GF(2) on bit-packed rows (W = n_qubits / 32 + 1
// words, the augmented column at bit n_qubits), columns taken from the least
// reliable qubit up, applied on top of the hard decision.

#define VELMOR_ROOT(x, r)                      \
    do {                                       \
        r = (x);                               \
        while (parent[r] != r) r = parent[r];  \
    } while (0)

#define VELMOR_IS_ODD(r) (parity[r] == 1 && has_bnd[r] == 0)

// Whether any check's cluster is odd.
#define VELMOR_ANY_ODD(flag)                                        \
    do {                                                            \
        flag = false;                                               \
        for (unsigned int c_ = 0; c_ < n_checks && !flag; ++c_) {   \
            unsigned int r_;                                        \
            VELMOR_ROOT(c_, r_);                                    \
            if (VELMOR_IS_ODD(r_)) flag = true;                     \
        }                                                           \
    } while (0)

// Growth rate of edge e: how many of its two clusters are odd.
#define VELMOR_RATE(e, rate)                                                        \
    do {                                                                            \
        unsigned int a_, b_;                                                        \
        VELMOR_ROOT(edge_a[e], a_);                                                 \
        VELMOR_ROOT(edge_b[e], b_);                                                 \
        rate = (float)((VELMOR_IS_ODD(a_) ? 1 : 0) + (VELMOR_IS_ODD(b_) ? 1 : 0)); \
    } while (0)

#define VELMOR_FUSE(e)                                                   \
    do {                                                                 \
        unsigned int ra_, rb_;                                           \
        VELMOR_ROOT(edge_a[e], ra_);                                     \
        VELMOR_ROOT(edge_b[e], rb_);                                     \
        if (ra_ != rb_) {                                                \
            unsigned char p_ = (unsigned char)(parity[ra_] ^ parity[rb_]); \
            unsigned char h_ = (unsigned char)(has_bnd[ra_] | has_bnd[rb_]); \
            unsigned int nr_;                                            \
            if (rnk[ra_] < rnk[rb_]) {                                   \
                parent[ra_] = rb_;                                       \
                nr_ = rb_;                                               \
            } else if (rnk[ra_] > rnk[rb_]) {                            \
                parent[rb_] = ra_;                                       \
                nr_ = ra_;                                               \
            } else {                                                     \
                parent[rb_] = ra_;                                       \
                rnk[ra_] = (unsigned char)(rnk[ra_] + 1);                \
                nr_ = ra_;                                               \
            }                                                            \
            parity[nr_] = p_;                                            \
            has_bnd[nr_] = h_;                                           \
        }                                                                \
    } while (0)

extern "C" __global__ void uf_decode_batch_cuda(
    const unsigned char* syndromes, const unsigned int* edge_a, const unsigned int* edge_b,
    const unsigned int* edge_q, unsigned char* corrections, unsigned int* s32, unsigned char* s8,
    unsigned int n_qubits, unsigned int n_checks, unsigned int n_nodes, unsigned int n_edges,
    unsigned int batch_size, const float* edge_len, float* sf)
{
    const unsigned long long idx =
        (unsigned long long)blockIdx.x * (unsigned long long)blockDim.x + (unsigned long long)threadIdx.x;
    if (idx >= (unsigned long long)batch_size) return;

    const unsigned int N = n_nodes;
    const unsigned int E = n_edges;
    const unsigned long long S32 = 6ull * N + 1ull + 4ull * E;
    const unsigned long long S8 = 5ull * N + E;

    const unsigned char* syn = syndromes + idx * (unsigned long long)n_checks;
    unsigned char* corr = corrections + idx * (unsigned long long)n_qubits;

    unsigned int* parent = s32 + idx * S32;
    unsigned int* off = parent + N;
    unsigned int* cursor = off + (N + 1ull);
    unsigned int* adj_to = cursor + N;
    unsigned int* adj_q = adj_to + 2ull * E;
    unsigned int* tparent = adj_q + 2ull * E;
    unsigned int* tqubit = tparent + N;
    unsigned int* order = tqubit + N;

    unsigned char* rnk = s8 + idx * S8;
    unsigned char* parity = rnk + N;
    unsigned char* has_bnd = parity + N;
    unsigned char* node_par = has_bnd + N;
    unsigned char* visited = node_par + N;
    unsigned char* support = visited + N;

    // Initialise.
    for (unsigned int n = 0; n < N; ++n) {
        parent[n] = n;
        rnk[n] = 0;
        parity[n] = 0;
        has_bnd[n] = 0;
    }
    has_bnd[n_checks] = 1;
    for (unsigned int c = 0; c < n_checks; ++c) parity[c] = (unsigned char)(syn[c] & 1u);
    for (unsigned int e = 0; e < E; ++e) support[e] = 0;
    for (unsigned int q = 0; q < n_qubits; ++q) corr[q] = 0;

    if (edge_len == 0) {
        // Unweighted growth: half-edge steps, fusion after each full pass.
        for (unsigned long long round = 0; round < N + 2ull; ++round) {
            bool any_odd;
            VELMOR_ANY_ODD(any_odd);
            if (!any_odd) break;

            bool grew = false;
            for (unsigned int e = 0; e < E; ++e) {
                if (support[e] == 2) continue;
                unsigned int ra, rb;
                VELMOR_ROOT(edge_a[e], ra);
                VELMOR_ROOT(edge_b[e], rb);
                unsigned int inc = (VELMOR_IS_ODD(ra) ? 1u : 0u) + (VELMOR_IS_ODD(rb) ? 1u : 0u);
                if (inc > 0) {
                    unsigned int s = support[e] + inc;
                    support[e] = (unsigned char)(s > 2u ? 2u : s);
                    grew = true;
                }
            }
            if (!grew) break;

            for (unsigned int e = 0; e < E; ++e) {
                if (support[e] == 2) VELMOR_FUSE(e);
            }
        }
    } else {
        // Weighted growth: each round advances every growing edge to the
        // earliest time at which one of them reaches its length.
        const float WEIGHT_EPS = 1e-6f;
        float* fs = sf + idx * (unsigned long long)E;
        for (unsigned int e = 0; e < E; ++e) fs[e] = 0.0f;
        for (unsigned long long round = 0; round < (unsigned long long)E + N + 2ull; ++round) {
            bool any_odd;
            VELMOR_ANY_ODD(any_odd);
            if (!any_odd) break;

            float dt = 3.402823466e38f;
            bool can_grow = false;
            for (unsigned int e = 0; e < E; ++e) {
                if (fs[e] >= edge_len[e] - WEIGHT_EPS) continue;
                float rate;
                VELMOR_RATE(e, rate);
                if (rate == 0.0f) continue;
                can_grow = true;
                float t = (edge_len[e] - fs[e]) / rate;
                if (t < 0.0f) t = 0.0f;
                if (t < dt) dt = t;
            }
            if (!can_grow) break;

            for (unsigned int e = 0; e < E; ++e) {
                if (fs[e] >= edge_len[e] - WEIGHT_EPS) continue;
                float rate;
                VELMOR_RATE(e, rate);
                if (rate == 0.0f) continue;
                float step = rate * dt;
                fs[e] = fs[e] + step;
                if (fs[e] >= edge_len[e] - WEIGHT_EPS) fs[e] = edge_len[e];
            }

            for (unsigned int e = 0; e < E; ++e) {
                if (fs[e] >= edge_len[e] - WEIGHT_EPS) VELMOR_FUSE(e);
            }
        }
    }

    // Adjacency of the edges inside clusters (compressed rows).
    for (unsigned int n = 0; n <= N; ++n) off[n] = 0;
    for (unsigned int e = 0; e < E; ++e) {
        unsigned int ra, rb;
        VELMOR_ROOT(edge_a[e], ra);
        VELMOR_ROOT(edge_b[e], rb);
        if (ra == rb) {
            off[edge_a[e] + 1] += 1;
            off[edge_b[e] + 1] += 1;
        }
    }
    for (unsigned int n = 0; n < N; ++n) off[n + 1] += off[n];
    for (unsigned int n = 0; n < N; ++n) cursor[n] = off[n];
    for (unsigned int e = 0; e < E; ++e) {
        unsigned int ra, rb;
        VELMOR_ROOT(edge_a[e], ra);
        VELMOR_ROOT(edge_b[e], rb);
        if (ra == rb) {
            unsigned int a = edge_a[e];
            unsigned int b = edge_b[e];
            adj_to[cursor[a]] = b;
            adj_q[cursor[a]] = edge_q[e];
            cursor[a] += 1;
            adj_to[cursor[b]] = a;
            adj_q[cursor[b]] = edge_q[e];
            cursor[b] += 1;
        }
    }

    // Spanning forest by breadth-first search, the boundary's tree first.
    for (unsigned int n = 0; n < N; ++n) {
        visited[n] = 0;
        node_par[n] = 0;
        tparent[n] = n;
        tqubit[n] = 0xFFFFFFFFu;
    }
    for (unsigned int c = 0; c < n_checks; ++c) node_par[c] = (unsigned char)(syn[c] & 1u);
    unsigned int tail = 0;
    for (unsigned long long k = 0; k <= N; ++k) {
        unsigned int root = (k == 0) ? n_checks : (unsigned int)(k - 1);
        if (root >= N || visited[root]) continue;
        visited[root] = 1;
        unsigned int head = tail;
        order[tail++] = root;
        while (head < tail) {
            unsigned int u = order[head++];
            for (unsigned int j = off[u]; j < off[u + 1]; ++j) {
                unsigned int v = adj_to[j];
                if (!visited[v]) {
                    visited[v] = 1;
                    tparent[v] = u;
                    tqubit[v] = adj_q[j];
                    order[tail++] = v;
                }
            }
        }
    }

    // Peel, leaves first.
    for (unsigned int k = tail; k-- > 0;) {
        unsigned int v = order[k];
        if (tparent[v] == v) continue;
        if (node_par[v] == 1) {
            unsigned int q = tqubit[v];
            if (q < n_qubits) corr[q] = (unsigned char)(corr[q] ^ 1u);
            node_par[tparent[v]] = (unsigned char)(node_par[tparent[v]] ^ 1u);
            node_par[v] = 0;
        }
    }
}

#undef VELMOR_FUSE
#undef VELMOR_ANY_ODD
#undef VELMOR_RATE
#undef VELMOR_IS_ODD
#undef VELMOR_ROOT

extern "C" __global__ void bp_osd_decode_batch_cuda(
    const unsigned char* syndromes, const unsigned int* check_to_qubits, const unsigned int* c2q_offsets,
    const unsigned int* qubit_to_checks, const unsigned int* q2c_offsets, const unsigned int* c2q_pos,
    const unsigned int* q2c_pos, float llr_prior, unsigned int n_qubits, unsigned int n_checks,
    unsigned int total_check_degree, unsigned int total_qubit_degree, unsigned int bp_iterations,
    unsigned char* corrections, float* beliefs_buf, float* msg_c2q_buf, float* msg_q2c_buf,
    unsigned int* sorted_idx_buf, const unsigned char* h_col_buf, unsigned char* residual_buf,
    unsigned int* osd_workspace_buf, unsigned int batch_size)
{
    const unsigned long long idx =
        (unsigned long long)blockIdx.x * (unsigned long long)blockDim.x + (unsigned long long)threadIdx.x;
    if (idx >= (unsigned long long)batch_size) return;

    const unsigned int N = n_qubits;
    const unsigned int M = n_checks;
    const unsigned long long W = ((unsigned long long)N + 32ull) / 32ull;

    const unsigned char* syn = syndromes + idx * M;
    unsigned char* corr = corrections + idx * N;
    float* beliefs = beliefs_buf + idx * N;
    float* mc2q = msg_c2q_buf + idx * total_check_degree;
    float* mq2c = msg_q2c_buf + idx * total_qubit_degree;
    unsigned int* order = sorted_idx_buf + idx * N;
    unsigned char* residual = residual_buf + idx * M;
    unsigned int* mat = osd_workspace_buf + idx * (unsigned long long)M * W;

    for (unsigned int q = 0; q < N; ++q) {
        beliefs[q] = llr_prior;
        order[q] = q;
    }
    for (unsigned int e = 0; e < total_check_degree; ++e) mc2q[e] = 0.0f;
    for (unsigned int e = 0; e < total_qubit_degree; ++e) mq2c[e] = 0.0f;

    for (unsigned int it = 0; it < bp_iterations; ++it) {
        // Qubit to check: the prior plus every other incoming check message.
        for (unsigned int q = 0; q < N; ++q) {
            const unsigned int start = q2c_offsets[q], end = q2c_offsets[q + 1];
            for (unsigned int k = start; k < end; ++k) {
                float sum = llr_prior;
                for (unsigned int j = start; j < end; ++j) {
                    if (j == k) continue;
                    sum += mc2q[c2q_offsets[qubit_to_checks[j]] + q2c_pos[j]];
                }
                mq2c[k] = sum;
            }
        }
        // Check to qubit, min-sum without scaling.
        for (unsigned int c = 0; c < M; ++c) {
            const float s = (syn[c] & 1u) ? -1.0f : 1.0f;
            const unsigned int start = c2q_offsets[c], end = c2q_offsets[c + 1];
            for (unsigned int k = start; k < end; ++k) {
                float sign = s;
                float mag = 1e20f;
                for (unsigned int j = start; j < end; ++j) {
                    if (j == k) continue;
                    const float m = mq2c[q2c_offsets[check_to_qubits[j]] + c2q_pos[j]];
                    if (!(m >= 0.0f)) sign = -sign;
                    mag = fminf(mag, fabsf(m));
                }
                mc2q[k] = sign * mag;
            }
        }
        // Beliefs.
        for (unsigned int q = 0; q < N; ++q) {
            float b = llr_prior;
            for (unsigned int j = q2c_offsets[q]; j < q2c_offsets[q + 1]; ++j)
                b += mc2q[c2q_offsets[qubit_to_checks[j]] + q2c_pos[j]];
            beliefs[q] = b;
        }
    }

    // Column order: least reliable first, ties by qubit index.
    for (unsigned int i = 1; i < N; ++i) {
        const unsigned int key = order[i];
        const float kb = fabsf(beliefs[key]);
        unsigned int j = i;
        while (j > 0) {
            const unsigned int prev = order[j - 1];
            const float pb = fabsf(beliefs[prev]);
            if (pb > kb || (pb == kb && prev > key)) {
                order[j] = prev;
                --j;
            } else {
                break;
            }
        }
        order[j] = key;
    }

    for (unsigned int q = 0; q < N; ++q) corr[q] = (unsigned char)(beliefs[q] < 0.0f ? 1u : 0u);
    for (unsigned int c = 0; c < M; ++c) residual[c] = (unsigned char)(syn[c] & 1u);
    for (unsigned int q = 0; q < N; ++q) {
        if (!corr[q]) continue;
        for (unsigned int j = q2c_offsets[q]; j < q2c_offsets[q + 1]; ++j)
            residual[qubit_to_checks[j]] = (unsigned char)(residual[qubit_to_checks[j]] ^ 1u);
    }

    // The check matrix with the residual as augmented column.
    const unsigned long long aug_word = N / 32u;
    const unsigned int aug_bit = 1u << (N % 32u);
    for (unsigned int c = 0; c < M; ++c) {
        unsigned int* row = mat + (unsigned long long)c * W;
        for (unsigned long long w = 0; w < W; ++w) row[w] = 0u;
        const unsigned char* h = h_col_buf + (unsigned long long)c * N;
        for (unsigned int q = 0; q < N; ++q)
            if (h[q]) row[q / 32u] |= 1u << (q % 32u);
        if (residual[c]) row[aug_word] |= aug_bit;
    }

    // Gauss-Jordan elimination in column order.
    unsigned int pivot_row = 0;
    for (unsigned int k = 0; k < N && pivot_row < M; ++k) {
        const unsigned int q = order[k];
        const unsigned long long w = q / 32u;
        const unsigned int bit = 1u << (q % 32u);
        unsigned int r = pivot_row;
        while (r < M && !(mat[(unsigned long long)r * W + w] & bit)) ++r;
        if (r == M) continue;
        unsigned int* prow = mat + (unsigned long long)pivot_row * W;
        if (r != pivot_row) {
            unsigned int* rrow = mat + (unsigned long long)r * W;
            for (unsigned long long x = 0; x < W; ++x) {
                const unsigned int t = prow[x];
                prow[x] = rrow[x];
                rrow[x] = t;
            }
        }
        for (unsigned int o = 0; o < M; ++o) {
            if (o == pivot_row) continue;
            unsigned int* orow = mat + (unsigned long long)o * W;
            if (orow[w] & bit)
                for (unsigned long long x = 0; x < W; ++x) orow[x] ^= prow[x];
        }
        ++pivot_row;
    }

    // Each pivot row with a residual flips its pivot column's qubit.
    for (unsigned int r = 0; r < pivot_row; ++r) {
        const unsigned int* row = mat + (unsigned long long)r * W;
        if (!(row[aug_word] & aug_bit)) continue;
        for (unsigned int k = 0; k < N; ++k) {
            const unsigned int q = order[k];
            if (row[q / 32u] & (1u << (q % 32u))) {
                corr[q] = (unsigned char)(corr[q] ^ 1u);
                break;
            }
        }
    }
}
