#pragma once
// The guard of managed StatefulSets: one of the operator's workloads goes
// with its resource, not by itself. The webhook configuration sends only
// deletions; any other operation is allowed.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::statefulset {

class StatefulsetValidator {
 public:
  StatefulsetValidator(const kube::Writer& client, const kube::Reader& reader, const util::Decoder& decoder,
                       log::Logger log)
      : client_(client), reader_(reader), decoder_(decoder), log_(std::move(log)) {}

  util::Response Validate(const util::Request& req) const;

 private:
  const kube::Writer& client_;
  const kube::Reader& reader_;
  const util::Decoder& decoder_;
  log::Logger log_;
};

}  // namespace ostrel::webhooks::resources::statefulset
