#pragma once
// PEM blocks ("-----BEGIN <type>-----" ... "-----END <type>-----"), read and
// written through OpenSSL's PEM codec. Text before, between and after blocks
// is ignored; a block whose body cannot be read is skipped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::common::pki {

using Bytes = std::vector<std::uint8_t>;

struct PEMBlock {
  std::string Type;
  std::vector<std::uint8_t> Bytes;
};

// Every block of `text`, in order.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view text);
// The first block, or false when there is none.
bool DecodeFirstPEMBlock(std::string_view text, PEMBlock* out);
// One block: "-----BEGIN <type>-----\n", the base64 body in lines of 64,
// "-----END <type>-----\n".
std::string EncodePEMBlock(std::string_view type, const Bytes& der);

}  // namespace ostrel::common::pki
