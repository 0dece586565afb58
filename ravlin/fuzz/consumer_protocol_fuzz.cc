// Fuzzes the consumer protocol's records and the assignors that read them.
// The first byte picks what the rest is: 0 one member metadata record, 1 one
// member assignment record, 2 and 3 up to four member metadata records, each
// after a one-byte length, decoded as a leader does (unreadable ones left
// out) and handed to the range, round-robin or cooperative-sticky assignor
// (bits 2-3) over topics "t" (4 partitions, racks) and "u" (3, none).
#include <cstdio>
#include <cstring>
#include <vector>

#include "assignor/ravlin_assignor.h"
#include "fuzz_support.h"
#include "topic/ravlin_partition_list.h"

namespace {

/* The snapshot of two topics; partitions of "t" on racks r1 and r2. */
struct Cluster {
  ravlin_metadata_internal_t mdi{};
  ravlin_metadata_topic_t topics[2]{};
  ravlin_metadata_topic_internal_t internal[2]{};
  ravlin_metadata_partition_t parts_t[4]{}, parts_u[3]{};
  ravlin_metadata_partition_internal_t pint_t[4]{}, pint_u[3]{};
  char r1[3] = "r1", r2[3] = "r2";
  char *racks_a[1] = {r1}, *racks_b[2] = {r1, r2};
  char t[2] = "t", u[2] = "u";
  Cluster() {
    for (int p = 0; p < 4; p++) {
      parts_t[p].id = pint_t[p].id = p;
      pint_t[p].racks = p % 2 ? racks_b : racks_a;
      pint_t[p].racks_cnt = p % 2 ? 2 : 1;
    }
    for (int p = 0; p < 3; p++) parts_u[p].id = pint_u[p].id = p;
    topics[0] = {t, 4, parts_t, RAVLIN_RESP_ERR_NO_ERROR};
    topics[1] = {u, 3, parts_u, RAVLIN_RESP_ERR_NO_ERROR};
    internal[0].partitions = pint_t;
    internal[1].partitions = pint_u;
    mdi.metadata.topic_cnt = 2;
    mdi.metadata.topics = topics;
    mdi.topics = internal;
  }
};

const char *const kAssignors[] = {"range", "roundrobin", "cooperative-sticky", "cooperative-sticky"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  static bool init = [&] {
    char errstr[512];
    return ravlin_assignors_init(&env.rk, errstr, sizeof errstr) == 0;
  }();
  (void)init;
  static Cluster cluster;
  int what = data[0] & 3;
  const uint8_t *body = data + 1;
  size_t len = size - 1;

  if (what == 0) {
    ravlin_group_member_t m{};
    m.rkgm_member_id = ravlin_proto_str_new("m", -1);
    (void)ravlin_group_MemberMetadata_consumer_read(env.rkb, &m, body, len);
    ravlin_group_member_clear(&m);
  } else if (what == 1) {
    ravlin_topic_partition_list_t *l = nullptr;
    ravlin_proto_bytes_t *ud = nullptr;
    (void)ravlin_consumer_protocol_member_assignment_read(env.rkb, body, len, &l, &ud);
    ravlin_topic_partition_list_destroy(l);
    ravlin_proto_bytes_destroy(ud);
  } else {
    std::vector<ravlin_group_member_t> members(4);
    int cnt = 0;
    for (int i = 0; i < 4 && len > 0; i++) {
      size_t n = std::min<size_t>(body[0], len - 1);
      ravlin_group_member_t *m = &members[static_cast<size_t>(cnt)];
      *m = {};
      char id[8];
      std::snprintf(id, sizeof id, "m%d", i);
      m->rkgm_member_id = ravlin_proto_str_new(id, -1);
      m->rkgm_group_instance_id = ravlin_proto_str_new(nullptr, -1);
      m->rkgm_generation = -1;
      if (ravlin_group_MemberMetadata_consumer_read(env.rkb, m, body + 1, n) == 0) {
        m->rkgm_assignment = ravlin_topic_partition_list_new(0);
        cnt++;
      } else {
        ravlin_group_member_clear(m);
      }
      body += 1 + n;
      len -= 1 + n;
    }
    const auto *rkas =
        static_cast<const ravlin_assignor_t *>(ravlin_assignor_find(&env.rk, kAssignors[(data[0] >> 2) & 3]));
    char errstr[512];
    (void)ravlin_assignor_run0(&env.rk, "g", nullptr, rkas, &cluster.mdi.metadata, members.data(), cnt, errstr,
                               sizeof errstr);
    for (auto &m : members) ravlin_group_member_clear(&m);
  }
  env.Reset();
  return 0;
}
