#pragma once
// The form in which the informer cache holds an object: MessagePack, with
// long texts that are canonical base64 (the data of Secrets, the applier's
// last-applied annotations) held as the bytes they stand for, the whole
// compressed with LZ4 when that makes it smaller (a block after 0xc1, a byte
// MessagePack never uses, and the size it unpacks to, 4 bytes big-endian).
// Reading it back gives the document that was packed, texts as they were.
// LZ4 rather than zstd: zstd holds about a fifth less but takes 40 % longer
// to read an object back, and every cached read does.

#include <cstdint>
#include <vector>

#include "platform/json/json.h"

namespace ostrel::ctrl {

std::vector<std::uint8_t> PackForCache(const json::Value& obj);
// Reads what PackForCache wrote, and plain MessagePack
// (json::Value::to_msgpack) as nlohmann's reader reads it: non-negative
// integers as unsigned, negative ones as signed, float32 widened. Throws on
// bytes that are neither: json::Value::parse_error from nlohmann's reader,
// std::runtime_error for a damaged compressed form.
json::Value DecodePacked(const std::vector<std::uint8_t>& packed);

}  // namespace ostrel::ctrl
