#include "pkg/common/pki/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/ossl/ossl.h"

namespace ostrel::common::pki {
namespace {

// Reads blocks until `max` were found or none is left.
std::vector<PEMBlock> Read(std::string_view text, std::size_t max) {
  std::vector<PEMBlock> out;
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  while (out.size() < max) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    std::size_t before = BIO_pending(bio.get());
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      PEMBlock b;
      b.Type = name;
      b.Bytes.assign(data, data + len);
      out.push_back(std::move(b));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok == 1) continue;
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // No further "-----BEGIN" line, or nothing consumed: the end.
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || static_cast<std::size_t>(BIO_pending(bio.get())) >= before) break;
  }
  ossl::ClearErrors();
  return out;
}

}  // namespace

std::vector<PEMBlock> DecodePEMBlocks(std::string_view text) { return Read(text, static_cast<std::size_t>(-1)); }

bool DecodeFirstPEMBlock(std::string_view text, PEMBlock* out) {
  auto blocks = Read(text, 1);
  if (blocks.empty()) return false;
  *out = std::move(blocks[0]);
  return true;
}

std::string EncodePEMBlock(std::string_view type, const Bytes& der) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  std::string name(type);
  PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace ostrel::common::pki
