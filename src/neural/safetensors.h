// The safetensors container: an 8-byte little-endian header length N, a JSON
// header of N bytes, then the data region.  The reader treats its input as
// untrusted: every size and offset is checked before anything is read, and
// every tensor's range lies inside the data region once parsing succeeds.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmor {

inline constexpr uint64_t kMaxSafetensorsHeader = 100'000'000;

struct TensorView {
    std::string dtype;  // the format's name: "F64", "F32", ...
    std::vector<uint64_t> shape;
    const uint8_t* data = nullptr;  // inside the parsed buffer
    uint64_t nbytes = 0;
};

struct SafeTensors {
    std::map<std::string, TensorView> tensors;
};

// Parses and validates a whole file held in memory.  Failures carry the
// format's names for them: "HeaderTooSmall", "HeaderTooLarge",
// "InvalidHeaderLength", "InvalidHeader", "InvalidHeaderDeserialization",
// "InvalidOffset(<name>)", "TensorInvalidInfo", "ValidationOverflow",
// "MetadataIncompleteBuffer".
Result<SafeTensors> parse_safetensors(std::span<const uint8_t> file);

// One tensor to write: float64 values in row-major order.
struct TensorEntry {
    std::string name;
    std::vector<uint64_t> shape;
    std::vector<double> values;
};

// The whole file: "__metadata__" (empty) first, then the tensors sorted by
// name bytewise, each {"dtype","shape","data_offsets"}, compact JSON padded
// with spaces to a multiple of 8 bytes, data little-endian without gaps.
std::vector<uint8_t> serialize_safetensors(std::vector<TensorEntry> entries);

}  // namespace velmor
