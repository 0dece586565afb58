/*
 * Encodes a collection of metrics as an OTLP export request and posts it with libcurl, on demand
 * or periodically from a background thread. nanopb drives the encoding through nested callbacks,
 * from the request through resource, scopes and metrics down to the data points. They share one
 * Ctx, in which outer callbacks set the scope and metric that inner ones read. nanopb encodes a
 * submessage once to measure it and again to write it, so a callback must give the same bytes on
 * each run.
 */
#include "platform/meter/otlp.h"

#include <curl/curl.h>
#include <pb_encode.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "otlp_metrics.pb.h"
#include "platform/httptrace/httptrace.h"

namespace ostrel::meter {
namespace {

// nanopb strings end at a zero byte, so one byte of the field is kept for it: with N = 8, a text
// of 10 bytes is cut to 7 and dst[7] ends it.
template <std::size_t N>
void Copy(char (&dst)[N], const std::string& src) {
  std::size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The array size comes from the wire record itself. count tells nanopb how many entries are in
// use; attributes that come after the array is full are dropped.
template <class KV, std::size_t N>
void FillAttrs(KV (&dst)[N], pb_size_t& count, const Attributes& attrs) {
  count = 0;
  for (const auto& [k, v] : attrs) {
    if (count == N) break;
    KV& kv = dst[count++];
    kv = ostrel_otlp_KeyValue_init_zero;
    Copy(kv.key, k);
    // nanopb leaves out an optional submessage whose flag is unset, so without this the value
    // would not be sent.
    kv.has_value = true;
    Copy(kv.value.string_value, v);
  }
}

// c and resource are borrowed and must outlive the encoding. metric is null until EncodeMetrics
// sets it, so the point callbacks must run below that one.
struct Ctx {
  const Collection* c;
  const Attributes* resource;
  std::uint64_t start, now;
  const MetricSnapshot* metric = nullptr;
  std::string scope;
};

bool EncodeNumberPoints(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  auto* ctx = static_cast<Ctx*>(*arg);
  for (const auto& p : ctx->metric->points) {
    ostrel_otlp_NumberDataPoint dp = ostrel_otlp_NumberDataPoint_init_zero;
    dp.start_time_unix_nano = ctx->metric->kind == Kind::Gauge ? 0 : ctx->start;
    dp.time_unix_nano = ctx->now;
    dp.has_as_int = true;
    dp.as_int = p.value;
    FillAttrs(dp.attributes, dp.attributes_count, p.attrs);
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, ostrel_otlp_NumberDataPoint_fields, &dp)) return false;
  }
  return true;
}

bool EncodeHistogramPoints(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  auto* ctx = static_cast<Ctx*>(*arg);
  for (const auto& p : ctx->metric->points) {
    auto dp = std::make_unique<ostrel_otlp_HistogramDataPoint>();
    *dp = ostrel_otlp_HistogramDataPoint_init_zero;
    dp->start_time_unix_nano = ctx->start;
    dp->time_unix_nano = ctx->now;
    dp->count = p.count;
    dp->has_sum = true;
    dp->sum = p.sum;
    // Without samples there is no smallest or largest value, so both stay unset instead of being
    // sent as 0.
    if (p.count > 0) {
      dp->has_min = dp->has_max = true;
      dp->min = p.min;
      dp->max = p.max;
    }
    const auto& bounds = ctx->metric->bounds;
    // n bounds make n + 1 buckets, the last for values above the highest bound: bounds 5 and 10
    // need three counts. When the counts do not match, or there are more than 63 bounds, the point
    // goes out with count and sum but no buckets.
    if (bounds.size() <= 63 && p.buckets.size() == bounds.size() + 1) {
      dp->explicit_bounds_count = static_cast<pb_size_t>(bounds.size());
      std::copy(bounds.begin(), bounds.end(), dp->explicit_bounds);
      dp->bucket_counts_count = static_cast<pb_size_t>(p.buckets.size());
      std::copy(p.buckets.begin(), p.buckets.end(), dp->bucket_counts);
    }
    FillAttrs(dp->attributes, dp->attributes_count, p.attrs);
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, ostrel_otlp_HistogramDataPoint_fields, dp.get())) {
      return false;
    }
  }
  return true;
}

bool EncodeMetrics(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  auto* ctx = static_cast<Ctx*>(*arg);
  for (const auto& m : ctx->c->metrics) {
    if (m.scope != ctx->scope) continue;
    // Must be set before pb_encode_submessage below, which calls the point callbacks that read it.
    ctx->metric = &m;
    auto pm = std::make_unique<ostrel_otlp_Metric>();
    *pm = ostrel_otlp_Metric_init_zero;
    Copy(pm->name, m.name);
    Copy(pm->description, m.description);
    Copy(pm->unit, m.unit);
    if (m.kind == Kind::Counter) {
      pm->has_sum = true;
      pm->sum.aggregation_temporality = 1;  // delta
      pm->sum.is_monotonic = true;
      pm->sum.data_points.funcs.encode = EncodeNumberPoints;
      pm->sum.data_points.arg = ctx;
    } else if (m.kind == Kind::Gauge) {
      pm->has_gauge = true;
      pm->gauge.data_points.funcs.encode = EncodeNumberPoints;
      pm->gauge.data_points.arg = ctx;
    } else {
      pm->has_histogram = true;
      pm->histogram.aggregation_temporality = 1;
      pm->histogram.data_points.funcs.encode = EncodeHistogramPoints;
      pm->histogram.data_points.arg = ctx;
    }
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, ostrel_otlp_Metric_fields, pm.get())) return false;
  }
  return true;
}

bool EncodeScopes(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  auto* ctx = static_cast<Ctx*>(*arg);
  // Distinct scopes in the order first seen: metrics of scopes a, b, a give a and b, and both
  // metrics of a go into one ScopeMetrics.
  std::vector<std::string> scopes;
  for (const auto& m : ctx->c->metrics) {
    if (std::find(scopes.begin(), scopes.end(), m.scope) == scopes.end()) scopes.push_back(m.scope);
  }
  for (const auto& sc : scopes) {
    ctx->scope = sc;
    ostrel_otlp_ScopeMetrics sm = ostrel_otlp_ScopeMetrics_init_zero;
    sm.has_scope = true;
    Copy(sm.scope.name, sc);
    sm.metrics.funcs.encode = EncodeMetrics;
    sm.metrics.arg = ctx;
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, ostrel_otlp_ScopeMetrics_fields, &sm)) return false;
  }
  return true;
}

bool EncodeResourceMetrics(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  auto* ctx = static_cast<Ctx*>(*arg);
  auto rm = std::make_unique<ostrel_otlp_ResourceMetrics>();
  *rm = ostrel_otlp_ResourceMetrics_init_zero;
  rm->has_resource = true;
  FillAttrs(rm->resource.attributes, rm->resource.attributes_count, *ctx->resource);
  rm->scope_metrics.funcs.encode = EncodeScopes;
  rm->scope_metrics.arg = ctx;
  return pb_encode_tag_for_field(s, f) && pb_encode_submessage(s, ostrel_otlp_ResourceMetrics_fields, rm.get());
}

bool WriteString(pb_ostream_t* s, const pb_byte_t* buf, std::size_t n) {
  static_cast<std::string*>(s->state)->append(reinterpret_cast<const char*>(buf), n);
  return true;
}

std::uint64_t NowNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// libcurl takes a count other than size * n as a write error, and without a write function it
// would print the response to stdout.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

std::expected<std::string, std::string> EncodeExportRequest(const Collection& c, const Attributes& resource,
                                                            std::uint64_t startUnixNano, std::uint64_t nowUnixNano) {
  Ctx ctx{&c, &resource, startUnixNano, nowUnixNano, nullptr, {}};
  ostrel_otlp_ExportMetricsServiceRequest req = ostrel_otlp_ExportMetricsServiceRequest_init_zero;
  req.resource_metrics.funcs.encode = EncodeResourceMetrics;
  req.resource_metrics.arg = &ctx;
  std::string out;
  pb_ostream_t s{&WriteString, &out, SIZE_MAX, 0, nullptr};
  if (!pb_encode(&s, ostrel_otlp_ExportMetricsServiceRequest_fields, &req)) {
    return std::unexpected(std::string("encoding the metrics failed: ") + PB_GET_ERROR(&s));
  }
  return out;
}

std::expected<long, std::string> HttpPost(const std::string& url, const std::string& body,
                                          const std::map<std::string, std::string>& headers, const std::string& proxy,
                                          std::chrono::milliseconds timeout) {
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(std::string("curl_easy_init failed"));
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, and the body may hold zero bytes, so its size is
  // given below instead of being measured as a C string.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  // Explicit, so that proxy variables of the environment are not used.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  // The system clock dates the request; the steady clock measures it, so a clock change does not
  // distort the duration.
  const auto start = std::chrono::system_clock::now();
  const auto began = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  httptrace::Request sent;
  sent.family = "otlp";
  sent.method = "POST";
  sent.target = url;
  sent.status = rc == CURLE_OK ? static_cast<int>(status) : 0;
  sent.error = rc == CURLE_OK ? std::string_view() : std::string_view(curl_easy_strerror(rc));
  sent.start = start;
  sent.duration = std::chrono::steady_clock::now() - began;
  httptrace::Record(sent);
  curl_slist_free_all(hl);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return status;
}

OtlpExporter::OtlpExporter(MeterProvider& provider, OtlpExporterOptions opts)
    : provider_(provider), opts_(std::move(opts)), lastNanos_(NowNanos()) {}

// The stop request ends the wait in Start. thread_ is declared last and thus destroyed first, and
// a jthread joins on destruction, so an export in progress finishes while the other members still
// exist.
OtlpExporter::~OtlpExporter() {
  thread_.request_stop();
}

std::string OtlpExporter::ExportOnce() {
  std::lock_guard lock(export_mu_);
  std::uint64_t now = NowNanos();
  auto body = EncodeExportRequest(provider_.CollectDelta(), provider_.Resource(), lastNanos_, now);
  // Moved forward even when encoding or posting fails, because the delta has already been
  // collected: after exports at 60 s and 120 s, the second covers 60 to 120 whatever became of the
  // first.
  lastNanos_ = now;
  if (!body) return body.error();
  std::string url = opts_.endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto headers = opts_.headers;
  headers["Content-Type"] = "application/x-protobuf";
  auto r = HttpPost(url + "/v1/metrics", *body, headers, opts_.proxy, opts_.timeout);
  if (!r) return r.error();
  if (*r < 200 || *r > 299) return "failed to upload metrics: HTTP status " + std::to_string(*r);
  return {};
}

void OtlpExporter::Start() {
  thread_ = std::jthread([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      std::unique_lock l(m);
      // The predicate is false so that a spurious wakeup does not cut the interval short. On a
      // stop request the wait returns at once, also with false, so the check below is what ends
      // the loop, without a last export.
      if (cv.wait_for(l, st, opts_.interval, [] { return false; })) break;
      if (st.stop_requested()) break;
      (void)ExportOnce();  // a failed push is dropped, the next one carries new deltas
    }
  });
}

}  // namespace ostrel::meter
