/*
 * Checks that list_tools reproduces the full tool catalogue a client sees, descriptor by
 * descriptor, against a hand-written JSON literal. The literal lists thirteen tools in catalogue
 * order, each with its name, description and inputSchema. Five of them take no arguments and carry
 * an empty properties object. recommend_decoder has properties but no required list. The test
 * parses this literal once, builds the live catalogue once, and compares the two at three levels:
 * the top-level shape, the number of descriptors, and the dumped text of each descriptor. A last
 * search over the compact dump checks how one non-ASCII character is written on the wire.
 */
#include "server/tool_catalogue.h"

#include <gtest/gtest.h>

namespace velmor::server {
namespace {

// The whole catalogue as a client reads it: every name, description,
// property and required list, in order.
constexpr const char* kCatalogue = R"({
  "tools": [
    {
      "description": "Decode a quantum error correction syndrome with specified decoder family (Union-Find, Blossom, SparseBlossom, BP-OSD, Cascade, Hybrid, etc.). Returns correction and rich diagnostics.",
      "inputSchema": {
        "properties": {
          "bp_method": {
            "description": "BP-OSD only: check-node update rule \u2014 'exact' (default, log-domain sum-product) or 'min_sum'.",
            "type": "string"
          },
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "decoder_type": {
            "description": "Decoder family: unionfind, fastunionfind, blossom, sparseblossom, bposd, cascade, hybrid, lookuptable, slidingwindow, streaming, auto",
            "type": "string"
          },
          "n_qubits": {
            "type": "integer"
          },
          "osd_order": {
            "description": "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 sweeps the max(2W,6) least-reliable columns). Default 2 for qLDPC/hyperedge codes, else 0.",
            "type": "integer"
          },
          "syndrome": {
            "items": {
              "type": "integer"
            },
            "type": "array"
          }
        },
        "required": [
          "check_to_qubits",
          "syndrome"
        ],
        "type": "object"
      },
      "name": "decode_syndrome"
    },
    {
      "description": "Batch-decode multiple syndromes in parallel.",
      "inputSchema": {
        "properties": {
          "batch_size": {
            "type": "integer"
          },
          "bp_method": {
            "description": "BP-OSD only: 'exact' (default) or 'min_sum'.",
            "type": "string"
          },
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "decoder_type": {
            "type": "string"
          },
          "n_qubits": {
            "type": "integer"
          },
          "osd_order": {
            "description": "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 combination sweep). Default 2 for qLDPC/hyperedge codes, else 0.",
            "type": "integer"
          },
          "syndromes_flat": {
            "items": {
              "type": "integer"
            },
            "type": "array"
          }
        },
        "required": [
          "check_to_qubits",
          "syndromes_flat",
          "batch_size"
        ],
        "type": "object"
      },
      "name": "batch_decode"
    },
    {
      "description": "Decode hyperedge/qLDPC code syndrome (qubits participating in >2 checks). Bypasses graphlike Union-Find restrictions.",
      "inputSchema": {
        "properties": {
          "bp_method": {
            "description": "BP-OSD only: 'exact' (default) or 'min_sum'.",
            "type": "string"
          },
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "decoder_type": {
            "description": "bposd, blossom, beliefmatching",
            "type": "string"
          },
          "n_qubits": {
            "type": "integer"
          },
          "osd_order": {
            "description": "BP-OSD only: combination-sweep order W. Default 2 for hyperedge/qLDPC codes.",
            "type": "integer"
          },
          "syndrome": {
            "items": {
              "type": "integer"
            },
            "type": "array"
          }
        },
        "required": [
          "check_to_qubits",
          "syndrome"
        ],
        "type": "object"
      },
      "name": "decode_hyperedge"
    },
    {
      "description": "Decode a syndrome using the exact Blossom (MWPM) decoder.",
      "inputSchema": {
        "properties": {
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "n_qubits": {
            "type": "integer"
          },
          "syndrome": {
            "items": {
              "type": "integer"
            },
            "type": "array"
          }
        },
        "required": [
          "check_to_qubits",
          "syndrome"
        ],
        "type": "object"
      },
      "name": "decode_syndrome_blossom"
    },
    {
      "description": "Batch-decode a list of syndromes with the Blossom decoder (thread-pool-parallel).",
      "inputSchema": {
        "properties": {
          "batch_size": {
            "type": "integer"
          },
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "n_qubits": {
            "type": "integer"
          },
          "syndromes_flat": {
            "items": {
              "type": "integer"
            },
            "type": "array"
          }
        },
        "required": [
          "check_to_qubits",
          "syndromes_flat",
          "batch_size"
        ],
        "type": "object"
      },
      "name": "batch_decode_blossom"
    },
    {
      "description": "Decode a syndrome with the hybrid cascading decoder: fast Union-Find pre-filter that escalates hard syndromes to Blossom.",
      "inputSchema": {
        "properties": {
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "max_accept_weight": {
            "type": "integer"
          },
          "n_qubits": {
            "type": "integer"
          },
          "syndrome": {
            "items": {
              "type": "integer"
            },
            "type": "array"
          }
        },
        "required": [
          "check_to_qubits",
          "syndrome"
        ],
        "type": "object"
      },
      "name": "decode_syndrome_cascade"
    },
    {
      "description": "Run a performance benchmark for a specified decoder family.",
      "inputSchema": {
        "properties": {
          "check_to_qubits": {
            "items": {
              "items": {
                "type": "integer"
              },
              "type": "array"
            },
            "type": "array"
          },
          "decoder_type": {
            "type": "string"
          },
          "n_qubits": {
            "type": "integer"
          },
          "n_samples": {
            "type": "integer"
          },
          "phys_error": {
            "type": "number"
          },
          "seed": {
            "type": "integer"
          }
        },
        "required": [
          "check_to_qubits"
        ],
        "type": "object"
      },
      "name": "benchmark_decoder"
    },
    {
      "description": "Run the LER (logical error rate) benchmark across multiple code distances.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "name": "run_ler_benchmark"
    },
    {
      "description": "Return decoder configuration, version info, and full decoder family listing.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "name": "get_decoder_info"
    },
    {
      "description": "Return 7-tier backend health status and latency estimates.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "name": "get_backend_health"
    },
    {
      "description": "Clear the decoder factory cache to eliminate stale state.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "name": "clear_decoder_cache"
    },
    {
      "description": "Return effective VELMOR environment variables.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "name": "get_server_env"
    },
    {
      "description": "Recommend optimal decoder family based on code topology and target priority.",
      "inputSchema": {
        "properties": {
          "code_family": {
            "type": "string"
          },
          "distance": {
            "type": "integer"
          },
          "priority": {
            "type": "string"
          }
        },
        "type": "object"
      },
      "name": "recommend_decoder"
    }
  ]
})";

// Any edit to a tool row shows up here as a failure: a changed description, a property added,
// removed or retyped, a reordered required list, or a moved row. The expected literal must then be
// edited to match, since it is the only record of what clients are promised. A failure message
// names the index of the descriptor that differs, which is its position in catalogue order.
TEST(ListTools, TheWholeCatalogue) {
    const Json want = Json::parse(kCatalogue);
    // The catalogue is built from constants on each call, so this value reflects the rows as they
    // stand, with nothing carried over from an earlier call.
    const Json got = list_tools();
    // One top-level entry pins the shape to the single tools key. An extra member added beside it
    // would fail here even if every descriptor still matched.
    ASSERT_EQ(got.size(), 1u);
    // Checking the counts first, and stopping on a mismatch, keeps the loop from indexing past the
    // end of a shorter live list. The loop's bound comes from the expected side. A missing or
    // extra tool therefore fails here, once, instead of as a cascade of shifted comparisons.
    ASSERT_EQ(got["tools"].size(), want["tools"].size());
    // Both sides pass through the same dump_indented, so a mismatch reads as a diff of two
    // readable texts. The same shared dump also means this comparison cannot tell whether a
    // character is escaped or written raw. That is why a separate search over the compact dump of
    // the whole result follows the loop.
    for (size_t i = 0; i < want["tools"].size(); ++i)
        EXPECT_EQ(dump_indented(got["tools"][i]), dump_indented(want["tools"][i])) << i;
    // The em dash of decode_syndrome's bp_method travels as UTF-8.
    EXPECT_NE(dump_compact(got).find("rule \xE2\x80\x94 'exact'"), std::string::npos);
}

}  // namespace
}  // namespace velmor::server
