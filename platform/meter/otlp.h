#pragma once
// OTLP/HTTP export of a meter provider: the protobuf encoding of a collection
// (ExportMetricsServiceRequest) and a periodic exporter that posts the deltas.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/meter/meter.h"

namespace ostrel::meter {

// Sums and histograms with delta temporality; gauges as gauges. Texts longer
// than the wire record's room, and attributes beyond eight, are cut.
std::expected<std::string, std::string> EncodeExportRequest(const Collection& c, const Attributes& resource,
                                                            std::uint64_t startUnixNano, std::uint64_t nowUnixNano);

struct OtlpExporterOptions {
  std::string endpoint;  // base URL; "/v1/metrics" is appended
  std::map<std::string, std::string> headers;
  // The proxy of this exporter only ("" = none); given to its HTTP client
  // explicitly, never taken from the environment.
  std::string proxy;
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{10000};
};

class OtlpExporter {
 public:
  OtlpExporter(MeterProvider& provider, OtlpExporterOptions opts);
  ~OtlpExporter();
  // Starts the periodic export.
  void Start();
  // One export now; "" on success, else the error. Safe while the periodic
  // export runs: exports are serialised.
  std::string ExportOnce();

 private:
  MeterProvider& provider_;
  OtlpExporterOptions opts_;
  // Held for a whole export, so that each delta is sent with the interval it
  // was collected over; guards lastNanos_.
  std::mutex export_mu_;
  std::uint64_t lastNanos_;
  std::jthread thread_;
};

// Posts a body; the status code, or the transport error.
std::expected<long, std::string> HttpPost(const std::string& url, const std::string& body,
                                          const std::map<std::string, std::string>& headers, const std::string& proxy,
                                          std::chrono::milliseconds timeout);

}  // namespace ostrel::meter
