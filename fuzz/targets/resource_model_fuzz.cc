// The resource model's JSON codec, for every kind and list kind: a document
// as the API server or a user hands it in is decoded into the typed record
// and encoded back. What decodes gives a canonical form that decodes again
// to itself (the document's kind picks the codec, else the first byte).
#include <cstdint>
#include <string>

#include "api/v1beta1/scheme.h"
#include "fuzz/fuzz_support.h"
#include "platform/json/json.h"

namespace v1 = ostrel::v1beta1;
namespace json = ostrel::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  auto kinds = v1::Kinds();
  std::size_t pick = in.Pick(2 * kinds.size());
  auto doc = json::Parse(in.Rest());
  if (!doc) return 0;
  // The document's own kind, as the client's registry reads it; else the
  // first byte's.
  const v1::KindInfo* k = &kinds[pick / 2];
  bool list = pick % 2 == 1;
  if (auto kind = doc->find("kind"); doc->is_object() && kind != doc->end() && kind->is_string()) {
    if (const v1::KindInfo* named = v1::KindByName(kind->get<std::string>())) {
      k = named;
      list = kind->get<std::string>() == named->listKind;
    }
  }
  auto trip = list ? k->roundTripList : k->roundTrip;
  auto once = trip(json::Raw(*doc));
  if (!once) return 0;
  std::string text = json::Marshal(once->Get());
  auto twice = trip(*once);
  OSTREL_FUZZ_CHECK(twice.has_value(), std::string(k->kind) + ": the canonical form " + text +
                                           " does not decode: " + twice.error());
  OSTREL_FUZZ_CHECK(json::Marshal(twice->Get()) == text,
                    std::string(k->kind) + ": " + text + " encodes again as " + json::Marshal(twice->Get()));
  return 0;
}
