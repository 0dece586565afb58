// ravlin_assignor.cc: the assignor registry of a consumer handle, enabling
// from "partition.assignment.strategy", running an assignor, the member and
// eligible-topic records and the rack-aware decision.
#include "core/ravlin_error.h"
#include "assignor/ravlin_assignor.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ravlin_conf.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_pattern.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "topic/ravlin_partition_list.h"

namespace {

bool has_instance_id(const ravlin_group_member_t *m) {
  return m->rkgm_group_instance_id && m->rkgm_group_instance_id->len != -1;
}

bool debug_on(const ravlin_t *rk, int ctx) { return (rk->conf.log.debug & ctx) != 0; }


int assignor_cmp_idx(const void *a, const void *b) {
  const auto *x = static_cast<const ravlin_assignor_t *>(a);
  const auto *y = static_cast<const ravlin_assignor_t *>(b);
  return x->rkas_index < y->rkas_index ? -1 : x->rkas_index > y->rkas_index ? 1 : 0;
}

}  // namespace

const char *ravlin_rebalance_protocol2str(ravlin_rebalance_protocol_t protocol) {
  switch (protocol) {
    case RAVLIN_REBALANCE_PROTOCOL_NONE:
      return "NONE";
    case RAVLIN_REBALANCE_PROTOCOL_EAGER:
      return "EAGER";
    case RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE:
      return "COOPERATIVE";
  }
  return "?";
}

/* ------------------------------------------------------------------------ */
/* Registry */

void ravlin_assignor_destroy(void *ptr) {
  auto *rkas = static_cast<ravlin_assignor_t *>(ptr);
  ravlin_proto_str_destroy(rkas->rkas_protocol_type);
  ravlin_proto_str_destroy(rkas->rkas_protocol_name);
  std::free(rkas);
}

ravlin_resp_err_t ravlin_assignor_add(ravlin_t *rk, const char *protocol_type, const char *protocol_name,
                                      ravlin_rebalance_protocol_t rebalance_protocol,
                                      ravlin_assignor_assign_cb_t *assign_cb,
                                      ravlin_assignor_get_metadata_cb_t *get_metadata_cb,
                                      ravlin_assignor_on_assignment_cb_t *on_assignment_cb,
                                      ravlin_assignor_destroy_state_cb_t *destroy_state_cb, void *opaque) {
  const ravlin_proto_str_t *want = rk->conf.group_protocol_type;
  size_t tlen = std::strlen(protocol_type);
  if (!want || want->len < 0 || static_cast<size_t>(want->len) != tlen ||
      std::memcmp(want->str, protocol_type, tlen) != 0)
    return RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL;
  if (rebalance_protocol != RAVLIN_REBALANCE_PROTOCOL_EAGER &&
      rebalance_protocol != RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE)
    return RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL;
  if (ravlin_assignor_find(rk, protocol_name)) return RAVLIN_RESP_ERR__CONFLICT;

  auto *rkas = static_cast<ravlin_assignor_t *>(kes_calloc(1, sizeof(ravlin_assignor_t)));
  rkas->rkas_protocol_type = ravlin_proto_str_new(protocol_type, -1);
  rkas->rkas_protocol_name = ravlin_proto_str_new(protocol_name, -1);
  rkas->rkas_enabled = 0;
  rkas->rkas_index = INT32_MAX;
  rkas->rkas_protocol = rebalance_protocol;
  rkas->rkas_assign_cb = assign_cb;
  rkas->rkas_get_metadata_cb = get_metadata_cb;
  rkas->rkas_on_assignment_cb = on_assignment_cb;
  rkas->rkas_destroy_state_cb = destroy_state_cb;
  rkas->rkas_opaque = opaque;
  kes_list_add(&rk->conf.partition_assignors, rkas);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void *ravlin_assignor_find(ravlin_t *rk, const char *protocol) {
  ravlin_proto_str_t name{static_cast<int32_t>(std::strlen(protocol)), protocol};
  const kes_list_t *l = &rk->conf.partition_assignors;
  for (int i = 0; i < l->cnt; i++) {
    auto *rkas = static_cast<ravlin_assignor_t *>(l->elems[i]);
    if (!ravlin_assignor_member_id_cmp(rkas->rkas_protocol_name, &name)) return rkas;
  }
  return nullptr;
}

ravlin_resp_err_t ravlin_assignor_rebalance_protocol_check(const ravlin_conf_t *conf) {
  ravlin_rebalance_protocol_t ref = RAVLIN_REBALANCE_PROTOCOL_NONE;
  for (int i = 0; i < conf->partition_assignors.cnt; i++) {
    const auto *rkas = static_cast<const ravlin_assignor_t *>(conf->partition_assignors.elems[i]);
    if (!rkas->rkas_enabled) continue;
    if (ref == RAVLIN_REBALANCE_PROTOCOL_NONE)
      ref = rkas->rkas_protocol;
    else if (rkas->rkas_protocol != ref)
      return RAVLIN_RESP_ERR__CONFLICT;
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

int ravlin_assignors_init(ravlin_t *rk, char *errstr, size_t errstr_size) {
  kes_list_init(&rk->conf.partition_assignors, 3, ravlin_assignor_destroy);
  rk->conf.enabled_assignor_cnt = 0;
  (void)ravlin_range_assignor_init(rk);
  (void)ravlin_roundrobin_assignor_init(rk);
  (void)ravlin_sticky_assignor_init(rk);

  const char *strategy = rk->conf.partition_assignment_strategy ? rk->conf.partition_assignment_strategy : "";
  std::string s(strategy);
  size_t pos = 0;
  int idx = 0;
  while (pos < s.size()) {
    if (s[pos] == ',' || s[pos] == ' ') {
      while (pos < s.size() && (s[pos] == ',' || s[pos] == ' ')) pos++;
    }
    size_t start = pos;
    size_t comma = s.find(',', start);
    size_t end = comma == std::string::npos ? s.size() : comma;
    pos = comma == std::string::npos ? s.size() : comma + 1;
    std::string name = s.substr(start, end - start);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();

    auto *rkas = static_cast<ravlin_assignor_t *>(ravlin_assignor_find(rk, name.c_str()));
    if (!rkas) {
      ravlin_errstr_set(errstr, errstr_size, "Unsupported partition.assignment.strategy: %s", name.c_str());
      return -1;
    }
    if (!rkas->rkas_enabled) {
      rkas->rkas_enabled = 1;
      rk->conf.enabled_assignor_cnt++;
      rkas->rkas_index = idx++;
    }
  }

  kes_list_sort(&rk->conf.partition_assignors, assignor_cmp_idx);
  rk->conf.partition_assignors.flags &= ~KES_LIST_F_SORTED;

  if (ravlin_assignor_rebalance_protocol_check(&rk->conf)) {
    ravlin_errstr_set(errstr, errstr_size,
               "All partition.assignment.strategy (%s) assignors must have the same protocol type, online "
               "migration between assignors with different protocol types is not supported",
               strategy);
    return -1;
  }
  return 0;
}

void ravlin_assignors_term(ravlin_t *rk) {
  kes_list_destroy(&rk->conf.partition_assignors);
  rk->conf.enabled_assignor_cnt = 0;
}

/* ------------------------------------------------------------------------ */
/* Members and eligible topics */

int ravlin_assignor_member_id_cmp(const ravlin_proto_str_t *a, const ravlin_proto_str_t *b) {
  int alen = a && a->len > 0 ? a->len : 0;
  int blen = b && b->len > 0 ? b->len : 0;
  int minlen = std::min(alen, blen);
  int r = minlen ? std::memcmp(a->str, b->str, static_cast<size_t>(minlen)) : 0;
  if (r) return r;
  return alen - blen;
}

int ravlin_group_member_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const ravlin_group_member_t *>(a);
  const auto *y = static_cast<const ravlin_group_member_t *>(b);
  if (has_instance_id(x) && has_instance_id(y))
    return ravlin_assignor_member_id_cmp(x->rkgm_group_instance_id, y->rkgm_group_instance_id);
  return ravlin_assignor_member_id_cmp(x->rkgm_member_id, y->rkgm_member_id);
}

int ravlin_group_member_find_subscription(ravlin_t *rk, const ravlin_group_member_t *rkgm, const char *topic) {
  if (!rkgm->rkgm_subscription) return 0;
  for (int i = 0; i < rkgm->rkgm_subscription->cnt; i++)
    if (ravlin_topic_partition_match(rk, rkgm->rkgm_member_id, &rkgm->rkgm_subscription->elems[i], topic, nullptr))
      return 1;
  return 0;
}

void ravlin_group_member_clear(ravlin_group_member_t *rkgm) {
  ravlin_topic_partition_list_destroy(rkgm->rkgm_subscription);
  ravlin_topic_partition_list_destroy(rkgm->rkgm_assignment);
  ravlin_topic_partition_list_destroy(rkgm->rkgm_owned);
  kes_list_destroy(&rkgm->rkgm_eligible);
  if (rkgm->rkgm_member_id) ravlin_proto_str_destroy(rkgm->rkgm_member_id);
  if (rkgm->rkgm_group_instance_id) ravlin_proto_str_destroy(rkgm->rkgm_group_instance_id);
  ravlin_proto_bytes_destroy(rkgm->rkgm_userdata);
  ravlin_proto_bytes_destroy(rkgm->rkgm_member_metadata);
  if (rkgm->rkgm_rack_id) ravlin_proto_str_destroy(rkgm->rkgm_rack_id);
  std::memset(rkgm, 0, sizeof(*rkgm));
}

int ravlin_assignor_topic_cmp(const void *a, const void *b) {
  const auto *x = *static_cast<ravlin_assignor_topic_t *const *>(a);
  const auto *y = *static_cast<ravlin_assignor_topic_t *const *>(b);
  return std::strcmp(x->metadata->topic, y->metadata->topic);
}

void ravlin_assignor_topic_destroy(void *ptr) {
  auto *t = static_cast<ravlin_assignor_topic_t *>(ptr);
  kes_list_destroy(&t->members);
  std::free(t);
}

bool ravlin_use_rack_aware_assignment(ravlin_assignor_topic_t **topics, size_t topic_cnt) {
  std::vector<std::string> member_racks, partition_racks;
  for (size_t t = 0; t < topic_cnt; t++) {
    const kes_list_t *ml = &topics[t]->members;
    for (int i = 0; i < ml->cnt; i++) {
      const auto *m = static_cast<const ravlin_group_member_t *>(ml->elems[i]);
      if (m->rkgm_rack_id && m->rkgm_rack_id->len > 0)
        member_racks.emplace_back(m->rkgm_rack_id->str, static_cast<size_t>(m->rkgm_rack_id->len));
    }
  }
  if (member_racks.empty()) return false;
  for (size_t t = 0; t < topic_cnt; t++) {
    const ravlin_metadata_topic_internal_t *mdti = topics[t]->metadata_internal;
    if (!mdti || !mdti->partitions) continue;
    for (int p = 0; p < topics[t]->metadata->partition_cnt; p++)
      for (size_t r = 0; r < mdti->partitions[p].racks_cnt; r++) partition_racks.emplace_back(mdti->partitions[p].racks[r]);
  }
  if (partition_racks.empty()) return false;
  for (auto *v : {&member_racks, &partition_racks}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  bool any = false;
  for (const auto &r : member_racks)
    if (std::binary_search(partition_racks.begin(), partition_racks.end(), r)) any = true;
  if (!any) return false;
  size_t rack_cnt = partition_racks.size();
  for (size_t t = 0; t < topic_cnt; t++) {
    const ravlin_metadata_topic_internal_t *mdti = topics[t]->metadata_internal;
    for (int p = 0; p < topics[t]->metadata->partition_cnt; p++) {
      size_t cnt = mdti && mdti->partitions ? mdti->partitions[p].racks_cnt : 0;
      if (cnt != rack_cnt) return true;
    }
  }
  return false;
}

/* ------------------------------------------------------------------------ */
/* Running an assignor */

ravlin_resp_err_t ravlin_assignor_run0(ravlin_t *rk, const char *group_id, const ravlin_proto_str_t *my_member_id,
                                       const ravlin_assignor_t *rkas, const ravlin_metadata_t *metadata,
                                       ravlin_group_member_t *members, int member_cnt, char *errstr,
                                       size_t errstr_size) {
  int64_t ts_start = ravlin_clock();
  const auto *mdi = reinterpret_cast<const ravlin_metadata_internal_t *>(metadata);
  kes_list_t eligible;
  kes_list_init(&eligible, std::min(metadata->topic_cnt, 10), ravlin_assignor_topic_destroy);

  for (int ti = 0; ti < metadata->topic_cnt; ti++) {
    const ravlin_metadata_topic_t *mdt = &metadata->topics[ti];
    if (!mdt->topic) continue;
    if (rk->conf.topic_blacklist && ravlin_pattern_excludes(rk->conf.topic_blacklist, mdt->topic)) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_ASSIGNOR, "BLACKLIST",
                 "Assignor ignoring blacklisted topic \"%s\"", mdt->topic);
      continue;
    }
    auto *et = static_cast<ravlin_assignor_topic_t *>(kes_calloc(1, sizeof(ravlin_assignor_topic_t)));
    et->metadata = mdt;
    et->metadata_internal = mdi->topics ? &mdi->topics[ti] : nullptr;
    kes_list_init(&et->members, member_cnt, nullptr);
    for (int mi = 0; mi < member_cnt; mi++) {
      ravlin_group_member_t *m = &members[mi];
      bool matched = false;
      if (!m->rkgm_subscription) continue;
      for (int si = 0; si < m->rkgm_subscription->cnt; si++) {
        if (!ravlin_topic_partition_match(rk, m->rkgm_member_id, &m->rkgm_subscription->elems[si], mdt->topic,
                                          nullptr))
          continue;
        kes_list_add(&m->rkgm_eligible, const_cast<ravlin_metadata_topic_t *>(mdt));
        matched = true;
      }
      if (matched) kes_list_add(&et->members, m);
    }
    if (et->members.cnt == 0)
      ravlin_assignor_topic_destroy(et);
    else
      kes_list_add(&eligible, et);
  }

  const char *name = rkas->rkas_protocol_name->str;
  bool dbg = debug_on(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR);
  auto is_me = [&](const ravlin_group_member_t *m) {
    return my_member_id && !ravlin_assignor_member_id_cmp(m->rkgm_member_id, my_member_id);
  };
  if (dbg) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN",
               "Group \"%s\" running %s assignor for %d member(s) and %d eligible subscribed topic(s):", group_id,
               name, member_cnt, eligible.cnt);
    for (int mi = 0; mi < member_cnt; mi++) {
      const ravlin_group_member_t *m = &members[mi];
      int sub_cnt = m->rkgm_subscription ? m->rkgm_subscription->cnt : 0;
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN",
                 " Member \"%.*s\"%s with %d owned partition(s) and %d subscribed topic(s):",
                 m->rkgm_member_id ? m->rkgm_member_id->len : 0, m->rkgm_member_id ? m->rkgm_member_id->str : "",
                 is_me(m) ? " (me)" : "", m->rkgm_owned ? m->rkgm_owned->cnt : 0, sub_cnt);
      for (int si = 0; si < sub_cnt; si++)
        ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN", "  %s [%d]",
                   m->rkgm_subscription->elems[si].topic, m->rkgm_subscription->elems[si].partition);
    }
  }

  ravlin_resp_err_t err = rkas->rkas_assign_cb(
      rk, rkas, my_member_id && my_member_id->str ? my_member_id->str : "", metadata, members,
      static_cast<size_t>(member_cnt), reinterpret_cast<ravlin_assignor_topic_t **>(eligible.elems),
      static_cast<size_t>(eligible.cnt), errstr, errstr_size, rkas->rkas_opaque);

  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN",
               "Group \"%s\" %s assignment failed for %d member(s): %s", group_id, name, member_cnt,
               errstr ? errstr : "");
  } else if (dbg) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN",
               "Group \"%s\" %s assignment for %d member(s) finished in %.3fms:", group_id, name, member_cnt,
               static_cast<double>(static_cast<float>(ravlin_clock() - ts_start) / 1000.0f));
    for (int mi = 0; mi < member_cnt; mi++) {
      const ravlin_group_member_t *m = &members[mi];
      int cnt = m->rkgm_assignment ? m->rkgm_assignment->cnt : 0;
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN", " Member \"%.*s\"%s assigned %d partition(s):",
                 m->rkgm_member_id ? m->rkgm_member_id->len : 0, m->rkgm_member_id ? m->rkgm_member_id->str : "",
                 is_me(m) ? " (me)" : "", cnt);
      for (int pi = 0; pi < cnt; pi++)
        ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGN", "  %s [%d]",
                   m->rkgm_assignment->elems[pi].topic, m->rkgm_assignment->elems[pi].partition);
    }
  }
  kes_list_destroy(&eligible);
  return err;
}

/* ------------------------------------------------------------------------ */
/* The metadata of assignors without user data */

ravlin_proto_bytes_t *ravlin_assignor_get_metadata_with_empty_userdata(const ravlin_assignor_t *, void *,
                                                                       const kes_list_t *topics,
                                                                       const ravlin_topic_partition_list_t *owned,
                                                                       const ravlin_proto_str_t *rack_id) {
  return ravlin_consumer_protocol_member_metadata_new(topics, nullptr, 0, owned, -1, rack_id);
}
