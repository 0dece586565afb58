// Protocol features: a broker's capabilities reduced to named bits, each
// enabled when the broker supports every request version range it needs;
// and the legacy ApiVersions tables of broker.version.fallback for brokers
// that cannot be asked.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"

// Turns a broker's list of supported request versions into a bit mask of features.
// ravlin_features_check walks kFeatureMap and finds each required request in the list by binary
// search, so the list must be sorted by ApiKey, as ravlin_ApiVersions_copy leaves it. When only a
// version string is known, ravlin_get_legacy_ApiVersions picks a static table by prefix, and
// ravlin_ApiVersion_is_queryable tells from the table picked whether the broker can be asked
// instead. A name's position in the array below is its feature's bit number, so reordering the
// names breaks both lookups that turn bits into text.
const char *ravlin_feature_names[] = {
    "MsgVer1", "ApiVersion", "BrokerBalancedConsumer", "ThrottleTime", "Sasl",
    "SaslHandshake", "BrokerGroupCoordinator", "LZ4", "OffsetTime", "MsgVer2",
    "IdempotentProducer", "ZSTD", "SaslAuthReq", "UnitTest", nullptr,
};

namespace {

// One feature bit and the version ranges that must all be met. The longest row has seven ranges,
// which with the end marker fills the array; a longer one needs a bigger array.
struct FeatureDep {
  int feature;
  ravlin_ApiVersion_t depends[8]; /* ended by ApiKey -1 */
};

// Each row needs this marker: slots a row leaves out are zero-filled, and an ApiKey of 0 does not
// stop the loop in ravlin_features_check.
constexpr ravlin_ApiVersion_t kEnd = {-1, 0, 0};

const FeatureDep kFeatureMap[] = {
    {RAVLIN_FEATURE_MSGVER1, {{RAVLINP_Produce, 2, 2}, {RAVLINP_Fetch, 2, 2}, kEnd}},
    {RAVLIN_FEATURE_MSGVER2, {{RAVLINP_Produce, 3, 3}, {RAVLINP_Fetch, 4, 4}, kEnd}},
    {RAVLIN_FEATURE_APIVERSION, {{RAVLINP_ApiVersion, 0, 0}, kEnd}},
    {RAVLIN_FEATURE_BROKER_GROUP_COORD, {{RAVLINP_FindCoordinator, 0, 0}, kEnd}},
    {RAVLIN_FEATURE_BROKER_BALANCED_CONSUMER,
     {{RAVLINP_FindCoordinator, 0, 0},
      {RAVLINP_OffsetCommit, 1, 2},
      {RAVLINP_OffsetFetch, 1, 1},
      {RAVLINP_JoinGroup, 0, 0},
      {RAVLINP_SyncGroup, 0, 0},
      {RAVLINP_Heartbeat, 0, 0},
      {RAVLINP_LeaveGroup, 0, 0},
      kEnd}},
    {RAVLIN_FEATURE_THROTTLETIME, {{RAVLINP_Produce, 1, 2}, {RAVLINP_Fetch, 1, 2}, kEnd}},
    {RAVLIN_FEATURE_SASL_GSSAPI, {{RAVLINP_JoinGroup, 0, 0}, kEnd}},
    {RAVLIN_FEATURE_SASL_HANDSHAKE, {{RAVLINP_SaslHandshake, 0, 0}, kEnd}},
    {RAVLIN_FEATURE_LZ4, {{RAVLINP_FindCoordinator, 0, 0}, kEnd}},
    {RAVLIN_FEATURE_OFFSET_TIME, {{RAVLINP_ListOffsets, 1, 1}, kEnd}},
    {RAVLIN_FEATURE_IDEMPOTENT_PRODUCER, {{RAVLINP_InitProducerId, 0, 0}, kEnd}},
    {RAVLIN_FEATURE_ZSTD, {{RAVLINP_Produce, 7, 7}, {RAVLINP_Fetch, 10, 10}, kEnd}},
    {RAVLIN_FEATURE_SASL_AUTH_REQ, {{RAVLINP_SaslHandshake, 1, 1}, {RAVLINP_SaslAuthenticate, 0, 1}, kEnd}},
    {0, {kEnd}},
};

/* Legacy tables, matched by prefix in this order. */
const ravlin_ApiVersion_t kApis_0_9_0[] = {
    {RAVLINP_Produce, 0, 1},      {RAVLINP_Fetch, 0, 1},          {RAVLINP_ListOffsets, 0, 0},
    {RAVLINP_Metadata, 0, 0},     {RAVLINP_OffsetCommit, 0, 2},   {RAVLINP_OffsetFetch, 0, 1},
    {RAVLINP_FindCoordinator, 0, 0}, {RAVLINP_JoinGroup, 0, 0},   {RAVLINP_Heartbeat, 0, 0},
    {RAVLINP_LeaveGroup, 0, 0},   {RAVLINP_SyncGroup, 0, 0},      {RAVLINP_DescribeGroups, 0, 0},
    {RAVLINP_ListGroups, 0, 0},
};
// Without the group membership requests, this table cannot yield
// RAVLIN_FEATURE_BROKER_BALANCED_CONSUMER; FindCoordinator still yields
// RAVLIN_FEATURE_BROKER_GROUP_COORD and RAVLIN_FEATURE_LZ4.
const ravlin_ApiVersion_t kApis_0_8_2[] = {
    {RAVLINP_Produce, 0, 0},  {RAVLINP_Fetch, 0, 0},        {RAVLINP_ListOffsets, 0, 0},
    {RAVLINP_Metadata, 0, 0}, {RAVLINP_OffsetCommit, 0, 1}, {RAVLINP_OffsetFetch, 0, 1},
    {RAVLINP_FindCoordinator, 0, 0},
};
const ravlin_ApiVersion_t kApis_0_8_1[] = {
    {RAVLINP_Produce, 0, 0},  {RAVLINP_Fetch, 0, 0},        {RAVLINP_ListOffsets, 0, 0},
    {RAVLINP_Metadata, 0, 0}, {RAVLINP_OffsetCommit, 0, 1}, {RAVLINP_OffsetFetch, 0, 0},
};
const ravlin_ApiVersion_t kApis_0_8_0[] = {
    {RAVLINP_Produce, 0, 0}, {RAVLINP_Fetch, 0, 0}, {RAVLINP_ListOffsets, 0, 0}, {RAVLINP_Metadata, 0, 0},
};
// The address matters as well as the content: ravlin_ApiVersion_is_queryable recognises this table
// by pointer, so it must stay one object.
const ravlin_ApiVersion_t kApis_queryable[] = {{RAVLINP_ApiVersion, 0, 0}};

// A null apis marks a version that is recognised but has no table; the lookup then returns 0.
struct LegacyTable {
  const char *pfx;
  const ravlin_ApiVersion_t *apis;
  size_t cnt;
};

// Rows are tried from the top and the first fitting prefix wins, so a more general prefix must
// stand below a more specific one.
const LegacyTable kLegacy[] = {
    {"0.9.0", kApis_0_9_0, sizeof kApis_0_9_0 / sizeof kApis_0_9_0[0]},
    {"0.8.2", kApis_0_8_2, sizeof kApis_0_8_2 / sizeof kApis_0_8_2[0]},
    {"0.8.1", kApis_0_8_1, sizeof kApis_0_8_1 / sizeof kApis_0_8_1[0]},
    {"0.8.0", kApis_0_8_0, sizeof kApis_0_8_0 / sizeof kApis_0_8_0[0]},
    {"0.7.", nullptr, 0},
    {"0.6.", nullptr, 0},
    {"", kApis_queryable, 1},
};

// Expects exactly one bit; a mask of several bits, or a bit without a name, gives "?".
const char *feature_name(int feature) {
  for (int i = 0; ravlin_feature_names[i]; i++)
    if (feature == (1 << i)) return ravlin_feature_names[i];
  return "?";
}

}  // namespace

// Compares the key alone, so a search finds the request whatever its version range. The two
// comparisons give -1, 0 or 1 without a subtraction that could overflow.
int ravlin_ApiVersion_key_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const ravlin_ApiVersion_t *>(a);
  const auto *y = static_cast<const ravlin_ApiVersion_t *>(b);
  return (x->ApiKey > y->ApiKey) - (x->ApiKey < y->ApiKey);
}

// rkb serves the debug log only and may be null. With a null broker_apis every dependency fails
// and the result is 0.
int ravlin_features_check(ravlin_broker_t *rkb, const ravlin_ApiVersion_t *broker_apis,
                          size_t broker_api_cnt) {
  int features = 0;
  bool dbg = rkb && (rkb->rk->conf.log.debug & RAVLIN_DBG_FEATURE);
  for (const FeatureDep *fm = kFeatureMap; fm->feature; fm++) {
    bool supported = true;
    for (const ravlin_ApiVersion_t *dep = fm->depends; dep->ApiKey != -1; dep++) {
      const ravlin_ApiVersion_t *match = broker_apis
          ? static_cast<const ravlin_ApiVersion_t *>(
                bsearch(dep, broker_apis, broker_api_cnt, sizeof(*broker_apis), ravlin_ApiVersion_key_cmp))
          : nullptr;
      // Two ranges overlap unless one ends before the other begins. Needing 2..2, a broker with
      // 0..3 passes, while one with 0..1 fails because 1 < 2.
      bool dep_ok = match && !(match->MaxVer < dep->MinVer || dep->MaxVer < match->MinVer);
      if (dbg)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE, "APIVERSION", " Feature %s: %s (%hd..%hd) %ssupported by broker",
                       feature_name(fm->feature), ravlin_ApiKey2str(dep->ApiKey), dep->MinVer,
                       dep->MaxVer, dep_ok ? "" : "NOT ");
      // The loop goes on after a miss so that the debug log shows the verdict on each dependency,
      // not just the first one missing.
      if (!dep_ok) supported = false;
    }
    if (dbg)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE, "APIVERSION", "%s feature %s",
                     supported ? "Enabling" : "Disabling", feature_name(fm->feature));
    if (supported) features |= fm->feature;
  }
  return features;
}

// The text lives in one of four buffers per thread used in turn, so it holds until the fourth
// later call on the same thread and must not be freed. Features 5 (bits 0 and 2) gives
// "MsgVer1,BrokerBalancedConsumer".
const char *ravlin_features2str(int features) {
  static thread_local char ret[4][256];
  static thread_local int reti = 0;
  reti = (reti + 1) % 4;
  char *out = ret[reti];
  size_t of = 0;
  *out = '\0';
  for (int i = 0; ravlin_feature_names[i]; i++) {
    if (!(features & (1 << i))) continue;
    int r = std::snprintf(out + of, sizeof ret[0] - of, "%s%s", of == 0 ? "" : ",", ravlin_feature_names[i]);
    // snprintf returns the length it wanted to write, so a value that reaches the room left means
    // the name was truncated.
    if (r < 0 || static_cast<size_t>(r) >= sizeof ret[0] - of) {
      // Cut short: end with "..".
      std::memcpy(out + sizeof ret[0] - 3, "..", 3);
      break;
    }
    of += static_cast<size_t>(r);
  }
  return out;
}

// Returns 1 with a table, or 0 with null and a count of 0. The table is static: the caller must
// neither free nor change it. fallback has to equal one of the prefixes exactly.
int ravlin_get_legacy_ApiVersions(const char *broker_version, ravlin_ApiVersion_t **apisp,
                                  size_t *api_cntp, const char *fallback) {
  int fallback_i = -1;
  const int n = static_cast<int>(sizeof kLegacy / sizeof kLegacy[0]);
  *apisp = nullptr;
  *api_cntp = 0;
  for (int i = 0; i < n; i++) {
    if (!std::strncmp(kLegacy[i].pfx, broker_version, std::strlen(kLegacy[i].pfx))) {
      // A recognised version without a table ends the lookup here, before any fallback: "0.7.1"
      // returns 0 even when one is given.
      if (!kLegacy[i].apis) return 0;
      *apisp = const_cast<ravlin_ApiVersion_t *>(kLegacy[i].apis);
      *api_cntp = kLegacy[i].cnt;
      return 1;
    }
    if (fallback && !std::strcmp(kLegacy[i].pfx, fallback)) fallback_i = i;
  }
  if (!fallback) return 0;
  // A fallback that is no prefix in kLegacy is a programming error, not bad configuration to be
  // reported.
  if (fallback_i == -1) RAVLIN_CRASH(nullptr, "assert: fallback_i != -1");
  *apisp = const_cast<ravlin_ApiVersion_t *>(kLegacy[fallback_i].apis);
  *api_cntp = kLegacy[fallback_i].cnt;
  return 1;
}

bool ravlin_ApiVersion_is_queryable(const char *broker_version) {
  ravlin_ApiVersion_t *apis;
  size_t cnt;
  if (!ravlin_get_legacy_ApiVersions(broker_version, &apis, &cnt, nullptr)) return false;
  return apis == kApis_queryable;
}

// The caller owns the new array. Sorting it is what makes it fit for the binary searches; an empty
// source still gives a non-zero allocation, and src is then not read.
void ravlin_ApiVersions_copy(const ravlin_ApiVersion_t *src, size_t src_cnt,
                             ravlin_ApiVersion_t **dstp, size_t *dst_cntp) {
  *dstp = static_cast<ravlin_ApiVersion_t *>(kes_malloc(sizeof(*src) * (src_cnt ? src_cnt : 1)));
  if (src_cnt) std::memcpy(*dstp, src, sizeof(*src) * src_cnt);
  *dst_cntp = src_cnt;
  qsort(*dstp, src_cnt, sizeof(**dstp), ravlin_ApiVersion_key_cmp);
}
