/*
 * Reads and writes the safetensors container held in memory. parse_safetensors decodes the
 * little-endian length prefix and bounds it. It checks that the header is UTF-8 and not nested too
 * deeply before nlohmann::json sees it, then turns each non-metadata entry into a Parsed record
 * through tensor_info. The records are sorted by offset and must tile the data region exactly,
 * each range sized as the shape product times the element width. Only after every check passes are
 * TensorViews built; they point into the caller's buffer, so the result is usable only while that
 * buffer lives. serialize_safetensors goes the other way for float64 tensors, writing a
 * name-sorted header, space padding, then the packed values in the same order.
 */
#include "neural/safetensors.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/checked.h"
#include "common/utf8.h"

namespace velmor {
namespace {

// Element width in bytes for one dtype name a header may use.
struct DtypeInfo {
    const char* name;
    uint64_t size;
};

// Searched linearly by dtype_size with exact, case-sensitive matching, so a dtype of "f64" or any
// unlisted name makes the tensor entry invalid.
constexpr DtypeInfo kDtypes[] = {
    {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
    {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8},
};

std::optional<uint64_t> dtype_size(const std::string& name) {
    for (const DtypeInfo& d : kDtypes)
        if (name == d.name) return d.size;
    return std::nullopt;
}

// Nesting deeper than a JSON reader's usual recursion limit is refused up
// front; a valid header nests three levels.
bool nesting_within(std::span<const uint8_t> s, int limit) {
    // Depth counts bracket characters found outside strings only; escape tracking keeps a \"
    // inside a key from ending the string early.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (uint8_t c : s) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // With limit 128, the 129th unclosed bracket refuses the header.
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            // Unbalanced closers can drive depth below zero; the scan does not refuse that and
            // leaves malformed text to the JSON parse.
            --depth;
        }
    }
    return true;
}

std::optional<uint64_t> json_size(const nlohmann::json& v) {
    // Only non-negative integers pass: 1.5 and -1 are both refused, which is how a shape of [1.5]
    // fails.
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<uint64_t>();
}

// One header entry that passed its form checks; begin and end are relative to the start of the
// data region, not the file.
struct Parsed {
    std::string name;
    std::string dtype;
    uint64_t elem_size;
    std::vector<uint64_t> shape;
    uint64_t begin, end;
};

// A tensor description of the format's form, or nullopt.
std::optional<Parsed> tensor_info(const std::string& name, const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    auto dt = v.find("dtype"), sh = v.find("shape"), off = v.find("data_offsets");
    if (dt == v.end() || sh == v.end() || off == v.end()) return std::nullopt;
    // data_offsets must hold exactly two entries; keys other than the three looked up are ignored.
    if (!dt->is_string() || !sh->is_array() || !off->is_array() || off->size() != 2) return std::nullopt;
    Parsed p;
    p.name = name;
    p.dtype = dt->get<std::string>();
    auto size = dtype_size(p.dtype);
    if (!size) return std::nullopt;
    p.elem_size = *size;
    for (const auto& d : *sh) {
        auto x = json_size(d);
        if (!x) return std::nullopt;
        p.shape.push_back(*x);
    }
    auto b = json_size((*off)[0]), e = json_size((*off)[1]);
    if (!b || !e) return std::nullopt;
    p.begin = *b;
    p.end = *e;
    return p;
}

// Writes the least significant byte first whatever the host order, e.g. 0x0102 becomes 02 01 00 00
// 00 00 00 00.
void put_u64_le(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Result<SafeTensors> parse_safetensors(std::span<const uint8_t> file) {
    if (file.size() < 8) return fail("HeaderTooSmall");
    uint64_t n = 0;
    // Byte 0 ends up least significant: bytes 10 00 00 00 00 00 00 00 give n = 16.
    for (int i = 7; i >= 0; --i) n = (n << 8) | file[static_cast<size_t>(i)];
    // Capping n first keeps n + 8 far from wrapping in the next comparison.
    if (n > kMaxSafetensorsHeader) return fail("HeaderTooLarge");
    if (n + 8 > file.size()) return fail("InvalidHeaderLength");
    const auto header = file.subspan(8, static_cast<size_t>(n));
    const std::string_view header_text(reinterpret_cast<const char*>(header.data()), header.size());
    if (!is_valid_utf8(header_text)) return fail("InvalidHeader");
    // Runs before the parse so deeply nested text never reaches the recursive JSON reader.
    if (!nesting_within(header, 128)) return fail("InvalidHeaderDeserialization");

    // The final false turns a parse error into a discarded value instead of an exception.
    const nlohmann::json root = nlohmann::json::parse(header.begin(), header.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return fail("InvalidHeaderDeserialization");
    std::vector<Parsed> infos;
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() == "__metadata__") {
            // Never read back, but it must have the format's form.
            if (it->is_null()) continue;
            if (!it->is_object()) return fail("InvalidHeaderDeserialization");
            for (const auto& v : *it)
                if (!v.is_string()) return fail("InvalidHeaderDeserialization");
            continue;
        }
        auto p = tensor_info(it.key(), *it);
        if (!p) return fail("InvalidHeaderDeserialization");
        infos.push_back(std::move(*p));
    }

    // Tensors must tile the data region from 0 without gaps, in offset order.
    std::sort(infos.begin(), infos.end(), [](const Parsed& a, const Parsed& b) {
        // Ties on begin fall back to end, then name, so the order is fully determined; a zero-size
        // tensor sorts ahead of a non-empty one that shares its begin.
        if (a.begin != b.begin) return a.begin < b.begin;
        if (a.end != b.end) return a.end < b.end;
        return a.name < b.name;
    });
    uint64_t start = 0;
    for (const Parsed& p : infos) {
        // Any gap, overlap or reversed range fails here: a first tensor at [8,24] fails because
        // start is 0.
        if (p.begin != start || p.end < p.begin) return fail("InvalidOffset(" + p.name + ")");
        start = p.end;
        // An empty shape yields 1 element, a scalar; any zero dimension yields 0.
        uint64_t elements = 1;
        for (uint64_t d : p.shape) {
            auto r = checked_mul(elements, d);
            if (!r) return fail("ValidationOverflow");
            elements = *r;
        }
        auto bytes = checked_mul(elements, p.elem_size);
        if (!bytes) return fail("ValidationOverflow");
        // F64 with shape [2] needs 2 * 8 = 16 bytes, so [0,16] passes while shape [3] with [0,16]
        // fails.
        if (p.end - p.begin != *bytes) return fail("TensorInvalidInfo");
    }
    const uint64_t data_begin = 8 + n;
    // The data region must end exactly where the last tensor does, so both missing and trailing
    // bytes fail; the length check guarantees file.size() >= 8 + n, so this subtraction cannot
    // wrap.
    if (file.size() - data_begin != start) return fail("MetadataIncompleteBuffer");

    SafeTensors out;
    for (Parsed& p : infos) {
        TensorView v;
        v.dtype = std::move(p.dtype);
        v.shape = std::move(p.shape);
        // Each pointer aliases file, and every range lies inside it by the checks above.
        v.data = file.data() + data_begin + p.begin;
        v.nbytes = p.end - p.begin;
        out.tensors[p.name] = std::move(v);
    }
    return out;
}

std::vector<uint8_t> serialize_safetensors(std::vector<TensorEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const TensorEntry& a, const TensorEntry& b) {
        // Bytewise: std::string compares as unsigned char through char_traits.
        return a.name < b.name;
    });
    // ordered_json keeps insertion order, so "__metadata__" comes first and the tensors follow in
    // sorted name order.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    header["__metadata__"] = nlohmann::ordered_json::object();
    uint64_t offset = 0;
    for (const TensorEntry& t : entries) {
        // Every tensor is written as F64, and its byte count comes from values.size() alone, not
        // from the shape.
        const uint64_t bytes = mul_or_bad_alloc(t.values.size(), 8);
        nlohmann::ordered_json info = nlohmann::ordered_json::object();
        info["dtype"] = "F64";
        info["shape"] = nlohmann::ordered_json::array();
        for (uint64_t d : t.shape) info["shape"].push_back(d);
        info["data_offsets"] = nlohmann::ordered_json::array({offset, offset + bytes});
        header[t.name] = std::move(info);
        // Each range starts where the previous one ended, which is the gap-free tiling the reader
        // demands.
        offset = add_or_bad_alloc(offset, bytes);
    }
    std::string text = header.dump();
    // Pads with spaces to a multiple of 8: a 61-byte header gets 3 spaces, a 64-byte one none.
    text.append((8 - text.size() % 8) % 8, ' ');

    std::vector<uint8_t> out;
    resize_checked(out, add_or_bad_alloc(8 + text.size(), offset));
    // The prefix counts the padding, so data begins at 8 + text.size(), as the reader computes it.
    put_u64_le(out.data(), text.size());
    std::memcpy(out.data() + 8, text.data(), text.size());
    uint8_t* p = out.data() + 8 + text.size();
    for (const TensorEntry& t : entries)
        for (double v : t.values) {
            uint64_t bits;
            // memcpy moves the raw bits of the double, so a value of -0.0 keeps its sign bit.
            std::memcpy(&bits, &v, 8);
            put_u64_le(p, bits);
            p += 8;
        }
    return out;
}

}  // namespace velmor
