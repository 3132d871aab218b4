"""DetectorGraph: hand-checked features, syndrome updates, enrichment, argument checks, copies."""
import math

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from reentry import Reenter

# A small planar-style fixture.  Qubit 0 and qubit 6 belong to one check each (boundary checks
# 0 and 4), qubit 3 to three checks (three edges), checks 2 and 3 share qubits 3 and 4 (two edges).
CHECKS = [[0, 1, 2], [1, 3], [2, 3, 4], [3, 4], [6]]
POSITIONS = [(0.0, 0.0), (2.0, 0.0), (0.0, 2.0), (2.0, 2.0), (4.0, 1.0)]
TYPES = [True, False, True, False, True]
BASE = [0.5, 2.0, 3.0, 4.0]  # qubit 4 has no entry: weight 1.0
SYNDROME = [1, 0, 1, 2, 0]  # byte 2 is not a defect


def fixture(syndrome=SYNDROME, **kw):
    args = dict(check_positions=POSITIONS, check_types=TYPES, base_weights=BASE)
    args.update(kw)
    return vd.DetectorGraph(CHECKS, syndrome, **args)


def test_hand_checked_features():
    g = fixture()
    assert (g.n_nodes, g.n_edges) == (5, 6)
    assert g.edge_src == [0, 0, 1, 1, 2, 2]
    assert g.edge_dst == [1, 2, 2, 3, 3, 3]
    assert g.edge_qubit_id == [1, 2, 3, 3, 3, 4]
    # Degrees 2, 3, 4, 3, 0 (max 4); boundary distances 0, 1, 1, 2, 0 (max 2); every node of the
    # connected part sees both defects within two hops (max 2).  sx = 4, sy = 2.
    assert g.node_features == [
        [0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.5, 1.0, 0.0],
        [0.5, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.75, 1.0, 0.5],
        [0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.5],
        [0.5, 1.0, 0.0, 2.0, 0.0, 1.0, 0.0, 0.75, 1.0, 1.0],
        [1.0, 0.5, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0],
    ]
    # Base weight, Manhattan distance / 4, same y, same x, constant, three reserved.
    assert g.edge_features == [
        [2.0, 0.5, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0],
        [3.0, 0.5, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0],
        [4.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0],
        [4.0, 0.5, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0],
        [4.0, 0.5, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0],
        [1.0, 0.5, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0],
    ]


def test_defaults_without_positions_types_or_weights():
    g = vd.DetectorGraph(CHECKS, SYNDROME)
    nf, ef = g.node_features, g.edge_features
    assert [r[0] for r in nf] == [v / 5 for v in range(5)]
    assert all(r[1] == 0.0 and r[4] == 1.0 and r[5] == 0.0 for r in nf)
    # Checks sit at (v, 0): distances |a - b| over the largest (2), always the same y.
    assert [r[1] for r in ef] == [0.5, 1.0, 0.5, 1.0, 0.5, 0.5]
    assert all(r[0] == 1.0 and r[2] == 1.0 and r[3] == 0.0 for r in ef)


def test_n_qubits_drops_higher_qubits_and_repeated_qubits_make_self_edges():
    # Without qubit 6, check 4 is isolated and no longer a boundary check: unreached, it gets the
    # distance n_nodes = 5, which is also the largest.
    g = fixture(n_qubits=6)
    assert g.node_features[4][6] == 0.0
    assert [r[9] for r in g.node_features] == [0.0, 0.2, 0.2, 0.4, 1.0]
    # A check listing a qubit twice is joined to itself, entered twice in its own list.
    g = vd.DetectorGraph([[0, 0], [1]], [1, 0])
    assert (g.edge_src, g.edge_dst, g.edge_qubit_id) == ([0], [0], [0])
    assert [r[7] for r in g.node_features] == [1.0, 0.0]
    # Two checks sharing two qubits count both edges in their degrees; no boundary: feature 9 is 1.
    g = vd.DetectorGraph([[0, 1], [0, 1]], [0, 0])
    assert g.n_edges == 2 and [r[7] for r in g.node_features] == [1.0, 1.0]
    assert [r[9] for r in g.node_features] == [1.0, 1.0]


@pytest.mark.parametrize("checks,syndrome,nodes,edges,first", [
    ([], [], 0, 0, None),
    ([[0, 1]], [1], 1, 0, [0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0]),
    ([[], [0]], b"\x01\x00", 2, 0, [0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0]),
])
def test_small_graphs(checks, syndrome, nodes, edges, first):
    g = vd.DetectorGraph(checks, syndrome)
    assert (g.n_nodes, g.n_edges) == (nodes, edges)
    assert (g.node_features[0] if nodes else None) == first


def test_syndrome_forms():
    ref = fixture().node_features
    for s in (bytes(SYNDROME), bytearray(SYNDROME), tuple(SYNDROME), np.array(SYNDROME, np.uint8)):
        assert fixture(s).node_features == ref
    assert fixture(check_types=[np.bool_(t) for t in TYPES]).node_features == ref


@pytest.mark.parametrize("syndromes", [
    [[0, 0, 0, 0, 0], [1, 1, 1, 1, 1], [0, 0, 0, 0, 1], [255, 2, 1, 0, 1]],
])
@pytest.mark.parametrize("enriched", [False, True])
def test_update_syndrome_equals_fresh_build(syndromes, enriched):
    def build(s):
        if enriched:
            return vd.DetectorGraph.from_check_to_qubits_enriched(CHECKS, s, POSITIONS, TYPES, BASE, None, [1.0, 2.0])
        return fixture(s)

    g = build(SYNDROME)
    for s in syndromes:
        assert g.update_syndrome(s) is None
        fresh = build(s)
        assert g.node_features == fresh.node_features
        assert g.edge_features == fresh.edge_features


def test_enrichment_appends_three_values_each_time():
    g = fixture()
    v1 = g.node_features
    assert g.enrich_features(None) is None
    v2 = g.node_features
    assert [len(r) for r in v2] == [13] * 5 and [r[:10] for r in v2] == v1
    # Feature 10 is 0 throughout; 11 is the population spread of the neighbours' degrees over twice
    # the mean degree (2 * 12 / 5); 12 the spread of |edge weight| at the node over its mean.
    assert [r[10] for r in v2] == [0.0] * 5
    div = 2 * 12 / 5
    expect11 = [0.5 / div, math.sqrt(2 / 3) / div, math.sqrt(0.1875) / div, math.sqrt(2 / 9) / div, 0.0]
    expect12 = [0.5 / 2.5, math.sqrt(8 / 9) / (10 / 3), math.sqrt(1.5) / 3, math.sqrt(2) / 3, 0.0]
    assert [r[11] for r in v2] == pytest.approx(expect11, rel=1e-12)
    assert [r[12] for r in v2] == pytest.approx(expect12, rel=1e-12)
    assert g.edge_features == fixture().edge_features
    g.enrich_features([1.0])
    assert [len(r) for r in g.node_features] == [16] * 5
    assert [r[13:] for r in g.node_features] == [r[10:] for r in v2]


def test_enrichment_priors_are_indexed_by_source_node():
    # Edge weights times the prior of the edge's source check: 2, 3, 8, 8, 2 * 0.5, 1 * 0.5; node 3
    # is no edge's source, so an entry for it is never read.
    g = vd.DetectorGraph.from_check_to_qubits_enriched(CHECKS, SYNDROME, POSITIONS, TYPES, BASE,
                                                       llr_priors=[1.0, 2.0, 0.5, 1000.0])

    def spread(ws):
        mean = sum(abs(w) for w in ws) / len(ws)
        return min(math.sqrt(max(sum(w * w for w in ws) / len(ws) - mean * mean, 0.0)) / mean, 1.0)

    expect = [spread([2, 3]), spread([2, 8, 8]), spread([3, 8, 2, 0.5]), spread([8, 2, 0.5]), 0.0]
    assert [r[12] for r in g.node_features] == pytest.approx(expect, rel=1e-12)
    # No edges: features 11 and 12 are 0.
    g = vd.DetectorGraph.from_check_to_qubits_enriched([[0], [1]], [0, 0])
    assert [r[10:] for r in g.node_features] == [[0.0, 0.0, 0.0]] * 2


def test_static_dimensions():
    assert (vd.DetectorGraph.node_feature_dim(), vd.DetectorGraph.node_feature_dim_v2(),
            vd.DetectorGraph.edge_feature_dim()) == (10, 13, 8)
    assert vd.DetectorGraph.node_feature_dim_v2.__doc__ == "Dimension of the v2 (enriched) node-feature vector."
    assert vd.DetectorGraph.from_check_to_qubits_enriched.__doc__.startswith("Build a v2-enriched graph (T5-12).")


@pytest.mark.parametrize("syndrome,positions,types,message", [
    # Each row also breaks every later rule: the first broken one is reported.
    ([1, 0], POSITIONS[:2], TYPES[:2], "syndrome length 2 != n_checks 5"),
    (SYNDROME, POSITIONS[:2], TYPES[:2], "check_positions length 2 != n_checks 5"),
    (SYNDROME, POSITIONS + [(9.0, 9.0)], TYPES[:2], "check_positions length 6 != n_checks 5"),
    (SYNDROME, POSITIONS, TYPES + [True], "check_types length 6 != n_checks 5"),
])
def test_constructor_length_errors_in_order(syndrome, positions, types, message):
    with pytest.raises(ValueError) as e:
        vd.DetectorGraph(CHECKS, syndrome, positions, types)
    assert str(e.value) == message


def test_enriched_builder_lengths():
    make = vd.DetectorGraph.from_check_to_qubits_enriched
    with pytest.raises(ValueError, match=r"^syndrome length 4 != n_checks 5$"):
        make(CHECKS, SYNDROME[:4], POSITIONS[:1], TYPES[:1])
    with pytest.raises(ValueError, match="check_positions length 4"):
        make(CHECKS, SYNDROME, POSITIONS[:4])
    with pytest.raises(ValueError, match="check_types length 4"):
        make(CHECKS, SYNDROME, POSITIONS, TYPES[:4])
    # Longer lists are accepted and the extra positions join the normalisation (sx = 8).
    g = make(CHECKS, SYNDROME, POSITIONS + [(8.0, 0.0)], TYPES + [False])
    assert [r[0] for r in g.node_features] == [0.0, 0.25, 0.0, 0.25, 0.5]


def test_update_syndrome_length_leaves_graph_unchanged():
    g = fixture()
    before = g.node_features
    with pytest.raises(ValueError) as e:
        g.update_syndrome([1, 1, 1])
    assert str(e.value) == "syndrome length 3 != n_nodes 5"
    assert g.node_features == before


@pytest.mark.parametrize("kwargs,name", [
    (dict(syndrome="10101"), "syndrome"),
    (dict(syndrome=[0, 1, 256, 0, 0]), "syndrome"),
    (dict(check_positions=[(0.0, 0.0, 1.0)] * 5), "check_positions"),
    (dict(check_positions=["ab"] * 5), "check_positions"),
    (dict(check_positions=[("x", 0.0)] * 5), "check_positions"),
    (dict(check_types=[1, 0, 1, 0, 1]), "check_types"),
    (dict(base_weights=["a"]), "base_weights"),
    (dict(n_qubits=-1), "n_qubits"),
])
def test_argument_errors_name_the_argument(kwargs, name):
    args = dict(check_to_qubits=CHECKS, syndrome=SYNDROME)
    args.update(kwargs)
    with pytest.raises((TypeError, OverflowError)) as e:
        vd.DetectorGraph(**args)
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])


def test_huge_qubit_count_is_memory_error():
    with pytest.raises(MemoryError):
        vd.DetectorGraph([[0, 1]], [0], n_qubits=2**62)
    with pytest.raises(MemoryError):
        vd.DetectorGraph([[0, 1]], [0], n_qubits=2**64 - 1)


def test_properties_return_fresh_copies():
    g = fixture()
    for name in ("node_features", "edge_features", "edge_src", "edge_dst", "edge_qubit_id"):
        a, b = getattr(g, name), getattr(g, name)
        assert a == b and a is not b
        a.clear() if not isinstance(a[0], list) else a[0].append(7.0)
        assert getattr(g, name) == b


def test_access_flags():
    g = fixture()
    seen = Reenter(0, lambda: g.node_features)
    g.update_syndrome([seen, 0, 0, 0, 0])
    assert seen.text == "Already mutably borrowed"
    seen = Reenter(1.0, lambda: g.enrich_features(None))
    g.enrich_features([seen])
    assert seen.text == "Already borrowed"
    # A model's forward pass reads the graph under shared access.
    m = vd.GNNPredecoder(13, 8, 4, 1)
    seen = Reenter(0, lambda: m.forward(g))
    g.update_syndrome([seen, 0, 0, 0, 0])
    assert seen.text == "Already mutably borrowed"
