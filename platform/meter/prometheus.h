#pragma once
// The provider's instruments as Prometheus families, cumulative.

#include <memory>

#include "platform/meter/meter.h"

namespace prometheus {
class Collectable;
}

namespace ostrel::meter {

// A collector over the provider (which must outlive it); register it with
// ctrl::metrics::RegisterCollectable to serve it on "/metrics".
std::shared_ptr<prometheus::Collectable> NewPrometheusReader(MeterProvider& provider);

}  // namespace ostrel::meter
