// Build-time side of the embedded front end: turns a folder of files into the
// compressed blob and the perfect-hash layout that asset_table.h reads. Used by
// the generator program and by tests; never at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kd::shell {

struct PackInput {
    std::string key;    // "/" + path relative to the folder, "/" separators
    std::string bytes;  // as read from disk
};

struct PackedSlot {
    std::string key;  // empty for an empty slot
    std::size_t offset = 0, stored = 0, size = 0;
};

struct PackedAssets {
    std::string blob;
    std::vector<PackedSlot> slots;
    std::vector<std::uint32_t> seeds;
};

// HTML is written back with every attribute value double-quoted, so an
// attribute without a value comes out as `name=""` (e.g. crossorigin="").
std::string normalize_html(std::string_view html);

// Every file below `dir`, keyed by its relative path.
Result<std::vector<PackInput>> read_asset_folder(const std::string& dir);

// Compresses every entry (HTML normalised first) with brotli, window 2^22,
// checks that each decompresses back to its bytes, and lays out the hash.
Result<PackedAssets> pack_assets(std::vector<PackInput> inputs, int quality = 9);

// Slot index of every key: the perfect hash alone, before any key compare.
std::size_t slot_of(std::string_view key, const std::vector<std::uint32_t>& seeds, std::size_t slot_count);

}  // namespace kd::shell
