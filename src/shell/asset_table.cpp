/*
 * Looks up an embedded file by key and delivers its bytes: find_asset picks the slot, stored_bytes
 * fetches the compressed range from the backing file or from memory, and brotli_decompress expands
 * it. Tables are only read; the one shared state is blob_file's map, guarded by its mutex.
 * asset_hash also decides the layout at build time, so changing it makes existing tables
 * unreadable.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/mapped_file.h"

namespace kd::shell {

std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
    // FNV-1a over the bytes, then murmur's finaliser so that nearby seeds give
    // unrelated slots (the displacement search relies on it).
    std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
    // Unsigned, so that bytes above 0x7F hash the same whether or not plain char is signed.
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

const AssetSlot* find_asset(const AssetTable& table, std::string_view key) {
    // A default-constructed table has zero counts, which would be divisors below.
    if (table.slot_count == 0 || table.bucket_count == 0) return nullptr;
    std::uint32_t seed = table.seeds[asset_hash(key, 0) % table.bucket_count];
    const AssetSlot& slot = table.slots[asset_hash(key, seed) % table.slot_count];
    // Any key hashes to some slot, so only this comparison tells a miss. Lengths come first, which
    // keeps memcmp inside both strings.
    if (!slot.key || std::strlen(slot.key) != key.size() || std::memcmp(slot.key, key.data(), key.size()) != 0)
        return nullptr;
    return &slot;
}

namespace {

// One lookup per blob for the process's life; null when it is read from memory.
const MappedFileSpan* blob_file(const AssetTable& table) {
    static std::mutex mutex;
    static std::map<const unsigned char*, std::unique_ptr<MappedFileSpan>> files;
    std::lock_guard lock(mutex);
    auto it = files.find(table.blob);
    if (it == files.end()) {
        // The table holds no blob length, so it is taken from the entry that ends last.
        std::size_t size = 0;
        for (std::size_t i = 0; i < table.slot_count; ++i)
            if (table.slots[i].key) size = std::max(size, table.slots[i].offset + table.slots[i].stored);
        auto span = MappedFileSpan::open(table.blob, size);
        // A failed open is stored as null, so it is not tried again.
        it = files.emplace(table.blob, span ? std::move(*span) : nullptr).first;
    }
    // Entries are never erased, so the pointer outlives the lock.
    return it->second.get();
}

}  // namespace

Result<std::string> stored_bytes(const AssetTable& table, const AssetSlot& slot) {
    if (const MappedFileSpan* file = blob_file(table)) return file->read(slot.offset, slot.stored);
    return std::string(reinterpret_cast<const char*>(table.blob) + slot.offset, slot.stored);
}

Result<std::string> brotli_decompress(std::string_view stored, std::size_t size_hint) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return Error("out of memory");
    std::string out;
    // The hint only sizes the reservation; a wrong one does not change the result.
    out.reserve(std::max(size_hint, stored.size()));
    const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t avail_in = stored.size();
    std::uint8_t buf[65536];
    BrotliDecoderResult r;
    do {
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // All input was given at once, so a decoder asking for more means a truncated stream; leftover
    // input is refused too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return Error("corrupt brotli stream");
    return out;
}

}  // namespace kd::shell
