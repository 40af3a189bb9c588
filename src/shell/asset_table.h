// The embedded front end: a table of brotli-compressed files laid out at build
// time as a two-level perfect hash of their URL paths. A lookup hashes the key
// with seed 0 to find its bucket, hashes it again with that bucket's seed to find
// its one slot, and compares one key: no probing, no scan.
//
// The generated source (see web/CMakeLists.txt) defines `embedded_assets()`;
// tests build tables of their own with `pack_assets` (asset_pack.h). Plain data,
// readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd::shell {

struct AssetSlot {
    const char* key = nullptr;  // "/index.html", "/assets/index-8O-E_SQR.js"; null for an empty slot
    std::size_t offset = 0;     // into the blob
    std::size_t stored = 0;     // compressed length
    std::size_t size = 0;       // decompressed length
};

struct AssetTable {
    const unsigned char* blob = nullptr;
    const AssetSlot* slots = nullptr;
    std::size_t slot_count = 0;
    const std::uint32_t* seeds = nullptr;  // one per bucket
    std::size_t bucket_count = 0;
};

std::uint32_t asset_hash(std::string_view key, std::uint32_t seed);

// The slot holding `key` exactly (keys are case-sensitive), or null.
const AssetSlot* find_asset(const AssetTable& table, std::string_view key);

// The compressed bytes of one of the table's slots. A blob that lies in a loaded
// object's file (the embedded table's, in the window module) is read from that
// file, so that a start maps none of it (see platform/mapped_file.h); any other
// is read from memory.
Result<std::string> stored_bytes(const AssetTable& table, const AssetSlot& slot);

// Decompresses one brotli stream; an error for a corrupt or truncated one.
Result<std::string> brotli_decompress(std::string_view stored, std::size_t size_hint);

const AssetTable& embedded_assets();

}  // namespace kd::shell
