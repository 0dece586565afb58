#pragma once
// The REST client output of apigen (format in pkg/restapi/core/README.md):
// from records and operations, the models, their codecs, the API groups'
// interfaces in slot order, their services over pkg/restapi/core and the
// client that holds them.

#include <string>

#include "tools/apigen/schema.h"

namespace apigen {

struct RestOptions {
  std::string ns;       // the C++ namespace, "ostrel::restapi::kafkarestv3"
  std::string include;  // the include directory of the output, "pkg/restapi/kafkarestv3"
};

// Checks the REST parts of the model and completes them (member names,
// error patterns, default accept lists, slot order).
void CheckRest(Model& m);

// Writes models.h, codec.h, api.h, client.cc and, per schema file,
// codec_<file>.cc and api_<file>.cc into out.
void GenerateRest(const Model& m, const RestOptions& o, const fs::path& out);

}  // namespace apigen
