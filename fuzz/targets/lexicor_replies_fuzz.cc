// The Lexicor client's reply readers: see rest_replies.h.
#include <cstdint>

#include "fuzz/targets/rest_replies.h"
#include "pkg/restapi/lexicor/api.h"
#include "pkg/restapi/lexicor/codec.h"
#include "pkg/restapi/lexicor/models_list.h"

namespace client = ostrel::restapi::lexicor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ostrel::restapi::core::Configuration* cfg = new ostrel::restapi::core::Configuration();
  static auto* api = client::NewAPIClient(*cfg).release();
  return ostrel::fuzz::GeneratedReply<client::kModelCount>(
      *api, data, size, [](auto&& f) { client::ForEachModel(f); });
}
