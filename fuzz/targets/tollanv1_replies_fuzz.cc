// The Tollan client's reply readers: see rest_replies.h.
#include <cstdint>

#include "fuzz/targets/rest_replies.h"
#include "pkg/restapi/tollanv1/api.h"
#include "pkg/restapi/tollanv1/codec.h"
#include "pkg/restapi/tollanv1/models_list.h"

namespace client = ostrel::restapi::tollanv1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ostrel::restapi::core::Configuration* cfg = new ostrel::restapi::core::Configuration();
  static auto* api = client::NewAPIClient(*cfg).release();
  return ostrel::fuzz::GeneratedReply<client::kModelCount>(
      *api, data, size, [](auto&& f) { client::ForEachModel(f); });
}
