/*
 * Tests the safetensors reader's refusals and the writer's layout. container builds a file from
 * header text plus a zero-filled data region, padding the header to 8 bytes. One test runs a table
 * of malformed files through parse_safetensors and compares error names. Another checks the
 * writer's exact header text and a round trip. The last mutates a serialized GNN weight file many
 * times and checks that any accepted parse stays inside its buffer and that the loader leaves two
 * weight blocks unchanged whenever it returns a true value.
 */
#include "neural/safetensors.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <unistd.h>

#include "neural/gnn_weights.h"

namespace velmor {
namespace {

std::vector<uint8_t> container(const std::string& header, size_t data_bytes) {
    std::string h = header;
    // Same padding rule the writer uses, so a header's length is always a multiple of 8; data
    // bytes are left zero.
    h.append((8 - h.size() % 8) % 8, ' ');
    std::vector<uint8_t> out(8 + h.size() + data_bytes, 0);
    const uint64_t n = h.size();
    std::memcpy(out.data(), &n, 8);
    std::memcpy(out.data() + 8, h.data(), h.size());
    return out;
}

TEST(Safetensors, RefusalsByName) {
    struct Case {
        std::vector<uint8_t> file;
        const char* error;
    };
    // Declares two F64 values, so it needs exactly 16 data bytes at [0,16].
    const std::string a = R"("a":{"dtype":"F64","shape":[2],"data_offsets":[0,16]})";
    // The two MetadataIncompleteBuffer cases give a 8 bytes too few and 8 too many; InvalidOffset
    // cases start past 0 or run backwards; the U8 case multiplies 2^32 by 2^32, which overflows 64
    // bits.
    const Case cases[] = {
        {{}, "HeaderTooSmall"},
        {container("{" + a + "}", 8), "MetadataIncompleteBuffer"},
        {container("{" + a + "}", 24), "MetadataIncompleteBuffer"},
        {container(R"({"a":{"dtype":"F64","shape":[2],"data_offsets":[8,24]}})", 24), "InvalidOffset(a)"},
        {container(R"({"a":{"dtype":"F64","shape":[3],"data_offsets":[0,16]}})", 16), "TensorInvalidInfo"},
        {container(R"({"a":{"dtype":"F64","shape":[2],"data_offsets":[16,0]}})", 16), "InvalidOffset(a)"},
        {container(R"({"a":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0),
         "ValidationOverflow"},
        {container(R"({"a":{"dtype":"F64","shape":[1.5],"data_offsets":[0,16]}})", 16), "InvalidHeaderDeserialization"},
        {container(R"({"a":{"dtype":"F64","shape":[2],"data_offsets":[0]}})", 16), "InvalidHeaderDeserialization"},
        {container(R"({"a":{"shape":[2],"data_offsets":[0,16]}})", 16), "InvalidHeaderDeserialization"},
        {container(R"({"a":3})", 0), "InvalidHeaderDeserialization"},
        {container("{\"\xc0\x80\":1}", 0), "InvalidHeader"},
        {container("{\"\xed\xa0\x80\":1}", 0), "InvalidHeader"},
    };
    // Each case must fail, and with exactly its named error.
    for (const Case& c : cases) {
        auto r = parse_safetensors(c.file);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // A null "__metadata__" is accepted, the form the reader skips without further checks.
    auto ok = parse_safetensors(container("{\"__metadata__\":null," + a + "}", 16));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->tensors.at("a").nbytes, 16u);
}

TEST(Safetensors, WriterOrdersNamesBytewise) {
    // Names are chosen so bytewise order differs from a natural sort: "B" precedes lowercase
    // names, and "a.1" precedes "a.10" as its prefix; the empty shape of "a.1" holds one scalar
    // value.
    std::vector<TensorEntry> entries{{"b", {1}, {2.0}}, {"B", {0, 0}, {}}, {"a.10", {2}, {1.0, -0.0}}, {"a.1", {}, {3.0}}};
    auto file = serialize_safetensors(entries);
    uint64_t n;
    std::memcpy(&n, file.data(), 8);
    const std::string header(reinterpret_cast<const char*>(file.data() + 8), n);
    EXPECT_EQ(n % 8, 0u);
    // Trailing pad spaces are cut before the exact comparison with the expected compact JSON.
    EXPECT_EQ(header.substr(0, header.find_last_not_of(' ') + 1),
              R"({"__metadata__":{},"B":{"dtype":"F64","shape":[0,0],"data_offsets":[0,0]},)"
              R"("a.1":{"dtype":"F64","shape":[],"data_offsets":[0,8]},)"
              R"("a.10":{"dtype":"F64","shape":[2],"data_offsets":[8,24]},)"
              R"("b":{"dtype":"F64","shape":[1],"data_offsets":[24,32]}})");
    auto back = parse_safetensors(file);
    ASSERT_TRUE(back.ok()) << back.error();
    double v;
    // The second value of "a.10" sits at byte 8 of its data; equality with 0.0 together with
    // signbit confirms -0.0 survived the round trip.
    std::memcpy(&v, back->tensors.at("a.10").data + 8, 8);
    EXPECT_TRUE(v == 0.0 && std::signbit(v));
}

// Damaged copies of a real weight file: every one parses with all tensors
// inside the buffer, or is refused; loading never half-changes the model.
TEST(Safetensors, DamagedFilesNeverReadOutOfBounds) {
    GnnModel m = build_gnn_model(4, 3, 3, 2);
    const auto good = serialize_safetensors(gnn_weight_entries(m));
    // A fixed seed makes every run apply the same 200 mutations.
    std::mt19937_64 rng(7);
    // A name of this process alone: the file is mapped while read, and another
    // run truncating a shared name under the mapping would fault this one.
    const std::string path = ::testing::TempDir() + "/velmor_damaged_" + std::to_string(::getpid()) + ".safetensors";
    int refused = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint8_t> bad = good;
        // Four damage kinds in turn: truncation, one bit flipped in the length prefix, three
        // header bytes overwritten with JSON punctuation or digits, and one random byte inserted
        // after the prefix.
        switch (trial % 4) {
            case 0: bad.resize(rng() % good.size()); break;
            case 1: bad[rng() % 8] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 2:
                // rng() % 18 indexes the 18 characters of the literal.
                for (int k = 0; k < 3; ++k) bad[8 + rng() % 120] = static_cast<uint8_t>("0123456789[]{},\":9"[rng() % 18]);
                break;
            default: bad.insert(bad.begin() + 8 + static_cast<long>(rng() % (bad.size() - 8)), static_cast<uint8_t>(rng()));
        }
        auto r = parse_safetensors(bad);
        if (r.ok()) {
            for (const auto& [name, t] : r->tensors) {
                // Any accepted parse must keep every tensor's range within the damaged buffer.
                ASSERT_GE(t.data, bad.data());
                ASSERT_LE(t.data + t.nbytes, bad.data() + bad.size());
            }
        } else {
            ++refused;
        }
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bad.data(), 1, bad.size(), f);
        std::fclose(f);
        GnnModel target = build_gnn_model(4, 3, 3, 2);
        // A known fill makes any change by the loader visible in the comparison below.
        for (float& w : target.edge_readout.w1.data) w = 0.5f;
        const GnnModel before = target;
        // When the loader returns a true value, both weight blocks must still equal their state
        // from before the call.
        if (gnn_load_weights(target, path)) {
            EXPECT_EQ(target.edge_readout.w1, before.edge_readout.w1);
            EXPECT_EQ(target.layers[0].w_message, before.layers[0].w_message);
        }
    }
    // More than 50 of the 200 copies must be refused, so the mutations really reach the checks.
    EXPECT_GT(refused, 50);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace velmor
