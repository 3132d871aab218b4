// DetectorGraph: the graph network's input built from check lists and a
// syndrome; features are read back as fresh lists.
#include <string>

#include "neural/detector_graph.h"
#include "python/binding.h"
#include "python/neural_args.h"
#include "python/registry.h"

namespace velmor::py {

VELMOR_DECLARE_CLASS(DetectorGraph)

namespace {

using Obj = Object<DetectorGraph>;
// graph_of gives the record, and flag gives the access flag checked by the shared and exclusive
// guards below, so a writer is refused while readers hold the graph.
inline DetectorGraph& graph_of(PyObject* self) { return record_of<DetectorGraph>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<DetectorGraph>(self); }

// bytes, bytearray, or a sequence (not str) of integers 0..255.
bool conv_syndrome(PyObject* o, const char* name, std::vector<uint8_t>* out) {
    // Bytes and bytearray are copied as raw bytes, which already lie in 0..255. Any other object
    // goes through conv_u8_vec, which reports errors under name.
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out->assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out->assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    return conv_u8_vec(o, name, out);
}

bool number_of(PyObject* o, double* out) {
    // PyFloat_AsDouble also accepts objects with __float__ or __index__, so integers pass. A
    // result of -1.0 is a real value unless an error is pending, which is why both are tested.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// An (x, y) pair: a sequence (not str) of exactly two numbers.
bool pair_of(PyObject* o, std::pair<double, double>* out) {
    // str is refused before the sequence test, since a two-character string is also a sequence of
    // length two.
    if (refuse_str(o) || !require_sequence(o)) return false;
    const Py_ssize_t n = PySequence_Size(o);
    // A negative size means the length query raised, and its error is left in place.
    if (n < 0) return false;
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "expected an (x, y) pair, got a sequence of length %zd", n);
        return false;
    }
    double xy[2];
    // Each item is released right after it is converted, so a bad second number leaks nothing. For
    // example, (1, 2.5) becomes (1.0, 2.5), and [1, 2, 3] fails with length 3.
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PySequence_GetItem(o, i);
        if (!item) return false;
        const bool ok = number_of(item, &xy[i]);
        Py_DECREF(item);
        if (!ok) return false;
    }
    *out = {xy[0], xy[1]};
    return true;
}

// Python bool or NumPy bool scalar; integers are refused.
bool bool_of(PyObject* o, bool* out) {
    // True and False are the only PyBool objects, so 0 and 1 fall through to the TypeError.
    if (PyBool_Check(o)) {
        *out = o == Py_True;
        return true;
    }
    if (PyArray_IsScalar(o, Bool)) {
        *out = PyObject_IsTrue(o) == 1;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
    return false;
}

template <class T, class Conv>
bool conv_optional_list(PyObject* o, const char* name, std::optional<std::vector<T>>* out, Conv conv) {
    // None leaves the optional empty, meaning the argument was not given. Any other value must
    // convert in full, and a failure goes through noted with the argument name.
    if (is_none(o)) {
        out->reset();
        return true;
    }
    std::vector<T> v;
    if (!conv_sequence(o, &v, conv)) return noted(name);
    *out = std::move(v);
    return true;
}

// Converted constructor arguments in signature order. Each optional stays empty when the caller
// passed None.
struct GraphArgs {
    CheckLists checks;
    std::vector<uint8_t> syndrome;
    std::optional<std::vector<std::pair<double, double>>> positions;
    std::optional<std::vector<bool>> types;
    std::optional<std::vector<double>> base_weights;
    std::optional<uint64_t> n_qubits;
};

bool read_graph_args(PyObject** a, GraphArgs* g) {
    // Conversion stops at the first argument that fails, so only that argument's error is raised.
    return conv_check_lists(a[0], "check_to_qubits", &g->checks) && conv_syndrome(a[1], "syndrome", &g->syndrome) &&
           conv_check_positions(a[2], "check_positions", &g->positions) &&
           conv_check_types(a[3], "check_types", &g->types) &&
           conv_opt_f64_vec(a[4], "base_weights", &g->base_weights) && conv_opt_u64(a[5], "n_qubits", &g->n_qubits);
}

std::string length_text(const char* what, size_t got, const char* relation, size_t n) {
    // Builds messages such as length_text("syndrome", 3, "!=", 5), which gives "syndrome length 3
    // != n_checks 5".
    return std::string(what) + " length " + std::to_string(got) + " " + relation + " n_checks " + std::to_string(n);
}

DetectorGraph* build(GraphArgs& g) {
    // The optional lists are moved into the graph, so a GraphArgs is spent after one call. The
    // caller owns the returned pointer until wrap_record takes it.
    return new DetectorGraph(build_detector_graph(g.checks, g.syndrome, std::move(g.positions), std::move(g.types),
                                                  std::move(g.base_weights), g.n_qubits));
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Only check_to_qubits and syndrome are required.
    static const Signature sig{
        "DetectorGraph.__new__",
        {"check_to_qubits", "syndrome", "check_positions", "check_types", "base_weights", "n_qubits"},
        2};
    PyObject* a[6];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        GraphArgs g;
        if (!read_graph_args(a, &g)) return nullptr;
        // n_checks is the number of check lists. The syndrome, and check_positions and check_types
        // when given, must match it exactly here; the enriched builder accepts longer position and
        // type lists.
        const size_t n = g.checks.size();
        if (g.syndrome.size() != n) return raise_value_error(length_text("syndrome", g.syndrome.size(), "!=", n));
        if (g.positions && g.positions->size() != n)
            return raise_value_error(length_text("check_positions", g.positions->size(), "!=", n));
        if (g.types && g.types->size() != n)
            return raise_value_error(length_text("check_types", g.types->size(), "!=", n));
        return wrap_record(type, build(g));
    });
}

// A static builder that receives no type argument, so the type object is fetched from the cache
// only after the graph has been built and enriched.
PyObject* from_enriched(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"from_check_to_qubits_enriched",
                               {"check_to_qubits", "syndrome", "check_positions", "check_types", "base_weights",
                                "n_qubits", "llr_priors"},
                               2};
    PyObject* a[7];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        GraphArgs g;
        std::optional<std::vector<double>> priors;
        if (!read_graph_args(a, &g) || !conv_opt_f64_vec(a[6], "llr_priors", &priors)) return nullptr;
        const size_t n = g.checks.size();
        if (g.syndrome.size() != n) return raise_value_error(length_text("syndrome", g.syndrome.size(), "!=", n));
        // Longer lists are accepted (extra positions join the normalisation); shorter ones cannot be read.
        if (g.positions && g.positions->size() < n)
            return raise_value_error(length_text("check_positions", g.positions->size(), "<", n));
        if (g.types && g.types->size() < n)
            return raise_value_error(length_text("check_types", g.types->size(), "<", n));
        // rec is a bare pointer until wrap_record takes it, so both the exception path and the
        // failed type lookup must delete it by hand.
        DetectorGraph* rec = build(g);
        try {
            enrich_graph_features(*rec, priors);
        } catch (...) {
            delete rec;
            throw;
        }
        OwnedRef type(get_or_create_type(DetectorGraph_class, &DetectorGraph_type_cache));
        if (!type) {
            delete rec;
            return nullptr;
        }
        return wrap_record(reinterpret_cast<PyTypeObject*>(type.get()), rec);
    });
}

// Static getters for the fixed feature widths; they need no graph object.
PyObject* node_feature_dim(PyObject*, PyObject*) { return py_u64(kNodeFeatureDim); }
PyObject* node_feature_dim_v2(PyObject*, PyObject*) { return py_u64(kNodeFeatureDimV2); }
PyObject* edge_feature_dim(PyObject*, PyObject*) { return py_u64(kEdgeFeatureDim); }

PyObject* update_syndrome(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"update_syndrome", {"syndrome"}, 1};
    // Exclusive access is taken on the graph's flag, so the call is refused while any shared
    // reader, such as a live GraphArg, holds it. A syndrome rejected by update_graph_syndrome
    // becomes a ValueError with its message.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        std::vector<uint8_t> syndrome;
        if (!conv_syndrome(a[0], "syndrome", &syndrome)) return nullptr;
        Status ok = update_graph_syndrome(graph_of(self), syndrome);
        if (!ok) return raise_value_error(ok.error());
        Py_RETURN_NONE;
    });
}

PyObject* enrich_features(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"enrich_features", {"llr_priors"}, 1};
    // Enriches the graph in place under exclusive access. The node_features getter reads rows at
    // the graph's node_dim, so the width it returns follows the layout left by this call.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        std::optional<std::vector<double>> priors;
        if (!conv_opt_f64_vec(a[0], "llr_priors", &priors)) return nullptr;
        enrich_graph_features(graph_of(self), priors);
        Py_RETURN_NONE;
    });
}

// Fresh Python lists of the record's values.
template <class T>
PyObject* list_of(const T* values, size_t n) {
    // OwnedRef drops the partly filled list on any early return, and CPython's list deallocation
    // skips the slots still empty. PyList_SET_ITEM takes over each new value's reference.
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = to_python(values[i]);
        if (!v) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
}

PyObject* rows_of(const std::vector<double>& flat, uint64_t rows, uint64_t width) {
    // Row r is the slice flat[r * width, (r + 1) * width). For example, with width 8 row 2 covers
    // indices 16 to 23, so flat must hold rows * width values.
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!list) return nullptr;
    for (uint64_t r = 0; r < rows; ++r) {
        PyObject* row = list_of(flat.data() + r * width, width);
        if (!row) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row);
    }
    return list.release();
}

PyObject* get_node_features(PyObject* self, void*) {
    // Read under shared access. Node rows use the graph's own node_dim, while edge rows always use
    // kEdgeFeatureDim.
    return read_shared<DetectorGraph>(self, [](const DetectorGraph& g) {
        return rows_of(g.node_features, g.n_nodes, g.node_dim);
    });
}
PyObject* get_edge_features(PyObject* self, void*) {
    return read_shared<DetectorGraph>(self, [](const DetectorGraph& g) {
        return rows_of(g.edge_features, g.n_edges, kEdgeFeatureDim);
    });
}
// edge_src, edge_dst and edge_qubit_id are each read as n_edges values.
PyObject* get_edge_src(PyObject* self, void*) {
    return read_shared<DetectorGraph>(self, [](const DetectorGraph& g) { return list_of(g.edge_src.data(), g.n_edges); });
}
PyObject* get_edge_dst(PyObject* self, void*) {
    return read_shared<DetectorGraph>(self, [](const DetectorGraph& g) { return list_of(g.edge_dst.data(), g.n_edges); });
}
PyObject* get_edge_qubit_id(PyObject* self, void*) {
    return read_shared<DetectorGraph>(self,
                                      [](const DetectorGraph& g) { return list_of(g.edge_qubit_id.data(), g.n_edges); });
}

PyMethodDef methods[] = {
    {"from_check_to_qubits_enriched", VELMOR_FASTCALL(from_enriched), VELMOR_FASTCALL_FLAGS | METH_STATIC,
     VELMOR_DOC("from_check_to_qubits_enriched(check_to_qubits, syndrome, check_positions=None, check_types=None, "
                "base_weights=None, n_qubits=None, llr_priors=None)",
                "Build a v2-enriched graph (T5-12). Same signature as the v1\n"
                "constructor plus an optional `llr_priors` slice.")},
    {"node_feature_dim", node_feature_dim, METH_NOARGS | METH_STATIC, nullptr},
    {"node_feature_dim_v2", node_feature_dim_v2, METH_NOARGS | METH_STATIC,
     VELMOR_DOC("node_feature_dim_v2()", "Dimension of the v2 (enriched) node-feature vector.")},
    {"edge_feature_dim", edge_feature_dim, METH_NOARGS | METH_STATIC, nullptr},
    {"update_syndrome", VELMOR_FASTCALL(update_syndrome), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("update_syndrome($self, syndrome)", "")},
    {"enrich_features", VELMOR_FASTCALL(enrich_features), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("enrich_features($self, llr_priors)",
                "In-place enrichment : upgrade an existing v1 graph to the v2 13-dim\n"
                "node-feature layout. Edge features stay at 8-dim.")},
    {nullptr, nullptr, 0, nullptr},
};

// All properties are read-only. The list getters build fresh lists on each access, so edits to a
// returned list do not reach the graph.
PyGetSetDef getset[] = {
    {"n_nodes", get_member<DetectorGraph, &DetectorGraph::n_nodes>, nullptr, nullptr, nullptr},
    {"n_edges", get_member<DetectorGraph, &DetectorGraph::n_edges>, nullptr, nullptr, nullptr},
    {"node_features", get_node_features, nullptr, nullptr, nullptr},
    {"edge_features", get_edge_features, nullptr, nullptr, nullptr},
    {"edge_src", get_edge_src, nullptr, nullptr, nullptr},
    {"edge_dst", get_edge_dst, nullptr, nullptr, nullptr},
    {"edge_qubit_id", get_edge_qubit_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

bool GraphArg::convert(PyObject* o, const char* name) {
    // A null cache means the type has not been created yet, and every object is refused with a
    // TypeError naming the argument.
    if (!DetectorGraph_type_cache || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(DetectorGraph_type_cache))) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'DetectorGraph'", Py_TYPE(o)->tp_name);
        add_argument_note(name);
        return false;
    }
    // Shared access is taken before graph_ is set and lasts as long as this GraphArg. If ok()
    // fails, convert returns false and graph_ stays null.
    access_.emplace(flag(o));
    if (!access_->ok()) return false;
    graph_ = &graph_of(o);
    return true;
}

bool conv_check_positions(PyObject* o, const char* name, std::optional<std::vector<std::pair<double, double>>>* out) {
    // pair_of converts each position, and bool_of converts each check type below.
    return conv_optional_list(o, name, out, pair_of);
}

bool conv_check_types(PyObject* o, const char* name, std::optional<std::vector<bool>>* out) {
    return conv_optional_list(o, name, out, bool_of);
}

bool conv_graph_copies(PyObject* o, const char* name, std::vector<DetectorGraph>* out) {
    // Each item gets its own GraphArg, so that graph's shared access ends as soon as its copy is
    // made, not when the whole sequence is done.
    auto copy = [&](PyObject* item, DetectorGraph* g) {
        GraphArg arg;
        if (!arg.convert(item, name)) return false;
        *g = arg.graph();
        return true;
    };
    // str is refused up front so that a string is not read as a sequence of characters.
    if (refuse_str(o) || !require_sequence(o)) return noted(name);
    return conv_sequence(o, out, copy);
}

const ClassDef DetectorGraph_class = {
    "DetectorGraph",
    "DetectorGraph(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, "
    "n_qubits=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<DetectorGraph>,
    methods,
    getset,
};
// Starts null, and GraphArg::convert refuses every object until get_or_create_type fills it.
PyObject* DetectorGraph_type_cache = nullptr;

}  // namespace velmor::py
