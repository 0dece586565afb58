// ravlin_roundrobin_assignor.cc: the "roundrobin" assignor (EAGER). The
// partitions of all eligible topics, topics in name order, are dealt one by
// one to the members in one cyclic order, skipping members that do not
// subscribe to the topic at hand.
#include <algorithm>

#include "assignor/ravlin_assignor.h"
#include "core/ravlin_handle.h"

ravlin_resp_err_t ravlin_roundrobin_assignor_assign_cb(ravlin_t *rk, const ravlin_assignor_t *, const char *,
                                                       const ravlin_metadata_t *, ravlin_group_member_t *members,
                                                       size_t member_cnt, ravlin_assignor_topic_t **eligible_topics,
                                                       size_t eligible_topic_cnt, char *, size_t, void *) {
  std::stable_sort(eligible_topics, eligible_topics + eligible_topic_cnt,
                   [](ravlin_assignor_topic_t *a, ravlin_assignor_topic_t *b) {
                     return ravlin_assignor_topic_cmp(&a, &b) < 0;
                   });
  /* The members' eligible-topic lists point at metadata, not at members, so
   * the array itself can be reordered; the topics' member lists are not used
   * after this. */
  std::stable_sort(members, members + member_cnt, [](const ravlin_group_member_t &a, const ravlin_group_member_t &b) {
    return ravlin_group_member_cmp(&a, &b) < 0;
  });
  if (member_cnt == 0) return RAVLIN_RESP_ERR_NO_ERROR;

  size_t cursor = member_cnt - 1; /* the first step moves it to 0 */
  for (size_t ti = 0; ti < eligible_topic_cnt; ti++) {
    const char *topic = eligible_topics[ti]->metadata->topic;
    for (int p = 0; p < eligible_topics[ti]->metadata->partition_cnt; p++) {
      /* Every eligible topic has a subscriber; the bound only guards that. */
      size_t tries = 0;
      do {
        cursor = (cursor + 1) % member_cnt;
      } while (!ravlin_group_member_find_subscription(rk, &members[cursor], topic) && ++tries < member_cnt);
      if (tries >= member_cnt) break;
      ravlin_group_member_t *m = &members[cursor];
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN", "roundrobin: Member \"%s\": assigned topic %s partition %d",
                 m->rkgm_member_id->str, topic, p);
      ravlin_topic_partition_list_add(m->rkgm_assignment, topic, p);
    }
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_roundrobin_assignor_init(ravlin_t *rk) {
  return ravlin_assignor_add(rk, "consumer", "roundrobin", RAVLIN_REBALANCE_PROTOCOL_EAGER,
                             ravlin_roundrobin_assignor_assign_cb, ravlin_assignor_get_metadata_with_empty_userdata,
                             nullptr, nullptr, nullptr);
}
