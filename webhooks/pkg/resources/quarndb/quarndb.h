#pragma once
// The guard of QuarnDB resources: a deletion whose volumes would be deleted with
// it.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::quarndb {

class QuarnDBValidator {
 public:
  QuarnDBValidator(const kube::Writer& client, const kube::Reader& reader, const util::Decoder& decoder, log::Logger log)
      : client_(client), reader_(reader), decoder_(decoder), log_(std::move(log)) {}

  util::Response Validate(const util::Request& req) const;

 private:
  const kube::Writer& client_;
  const kube::Reader& reader_;
  const util::Decoder& decoder_;
  log::Logger log_;
};

}  // namespace ostrel::webhooks::resources::quarndb
