// Group listing: ListGroups (version 0) to every broker known by node id,
// then DescribeGroups (version 0) to each broker for the groups it
// coordinates. The call waits by serving a queue of its own, so both reply
// handlers run on the calling thread; the call state lives on its stack and
// a reply that arrives after the call ended meets the disabled queue
// (RAVLIN_RESP_ERR__DESTROY) and touches nothing.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <strings.h>
#include <vector>

#include "broker/ravlin_broker.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_group_request.h"

namespace {

struct ListState {
  ravlin_q_t *q = nullptr;
  ravlin_resp_err_t failure = RAVLIN_RESP_ERR_NO_ERROR; /* the first failed request or reply */
  int wait_cnt = 0;
  const char *desired_group = nullptr;
  ravlin_group_list *grplist = nullptr;
  int grplist_size = 0;
};

char *copy_str(const ravlin_proto_str_t &s) {
  return s.len > 0 ? kes_strndup(s.str, static_cast<size_t>(s.len)) : kes_strdup("");
}

void *copy_bytes(const ravlin_proto_bytes_t &b, int *sizep) {
  if (b.len <= 0) {
    *sizep = 0;
    return nullptr;
  }
  void *p = kes_malloc(static_cast<size_t>(b.len));
  std::memcpy(p, b.data, static_cast<size_t>(b.len));
  *sizep = b.len;
  return p;
}

void record_failure(ListState *st, ravlin_resp_err_t err) {
  if (!st->failure) st->failure = err;
}

/* What every reply does first: one reply fewer is awaited, and a failed
 * request is recorded. The state to go on with, or nullptr when the reply is
 * done with (a failure, or the call already ended). */
ListState *reply_state(ravlin_resp_err_t err, void *opaque) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return nullptr;
  auto *st = static_cast<ListState *>(opaque);
  st->wait_cnt--;
  if (err) {
    record_failure(st, err);
    return nullptr;
  }
  return st;
}

void DescribeGroups_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                            ravlin_buf_t *, void *opaque) {
  ListState *st = reply_state(err, opaque);
  if (!st) return;
  std::vector<ravlin_DescribeGroups_group_t> groups;
  err = ravlin_DescribeGroups_parse(reply, 0, &groups);
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LISTGROUPS", "DescribeGroups response from %s could not be read: %s",
               rkb->name, ravlin_err2str(err));
    record_failure(st, err);
    return;
  }
  ravlin_group_list *gl = st->grplist;
  for (const auto &g : groups) {
    if (gl->group_cnt == st->grplist_size) {
      st->grplist_size *= 2;
      gl->groups = static_cast<ravlin_group_info *>(
          kes_realloc(gl->groups, sizeof(*gl->groups) * static_cast<size_t>(st->grplist_size)));
    }
    ravlin_group_info *gi = &gl->groups[gl->group_cnt++];
    std::memset(gi, 0, sizeof(*gi));
    {
      std::lock_guard lk(rkb->lock);
      gi->broker.id = rkb->nodeid;
      gi->broker.host = kes_strdup(rkb->origname ? rkb->origname : rkb->nodename);
      gi->broker.port = rkb->port;
    }
    gi->err = static_cast<ravlin_resp_err_t>(g.ErrorCode);
    gi->group = copy_str(g.GroupId);
    gi->state = copy_str(g.GroupState);
    gi->protocol_type = copy_str(g.ProtocolType);
    gi->protocol = copy_str(g.ProtocolData);
    if (!g.Members.empty())
      gi->members = static_cast<ravlin_group_member_info *>(kes_calloc(g.Members.size(), sizeof(*gi->members)));
    for (const auto &m : g.Members) {
      ravlin_group_member_info *mi = &gi->members[gi->member_cnt++];
      mi->member_id = copy_str(m.MemberId);
      mi->client_id = copy_str(m.ClientId);
      mi->client_host = copy_str(m.ClientHost);
      mi->member_metadata = copy_bytes(m.MemberMetadata, &mi->member_metadata_size);
      mi->member_assignment = copy_bytes(m.MemberAssignment, &mi->member_assignment_size);
    }
  }
}

void ListGroups_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                        ravlin_buf_t *, void *opaque) {
  ListState *st = reply_state(err, opaque);
  if (!st) return;
  ravlin_ListGroups_response_t resp;
  err = ravlin_ListGroups_parse(reply, 0, &resp);
  if (!err) err = static_cast<ravlin_resp_err_t>(resp.ErrorCode);
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LISTGROUPS", "ListGroups response from %s: %s", rkb->name, ravlin_err2str(err));
    record_failure(st, err);
    return;
  }
  std::vector<char *> ids;
  for (const auto &g : resp.Groups) {
    if (st->desired_group) {
      size_t dlen = std::strlen(st->desired_group);
      if (g.GroupId.len < 0 || static_cast<size_t>(g.GroupId.len) != dlen ||
          std::memcmp(g.GroupId.str, st->desired_group, dlen) != 0)
        continue;
      ids.push_back(copy_str(g.GroupId));
      break;
    }
    ids.push_back(copy_str(g.GroupId));
  }
  if (!ids.empty()) {
    st->wait_cnt++;
    ravlin_error_t *e = ravlin_DescribeGroupsRequest(rkb, 0, ids.data(), ids.size(), false,
                                                     ravlin_replyq_t{ravlin_q_keep(st->q), 0},
                                                     DescribeGroups_resp_cb, st);
    if (e) {
      DescribeGroups_resp_cb(rk, rkb, ravlin_error_code(e), nullptr, nullptr, st);
      ravlin_error_destroy(e);
    }
  }
  for (char *id : ids) std::free(id);
}

const char *const state_names[] = {"Unknown", "PreparingRebalance", "CompletingRebalance", "Stable", "Dead", "Empty"};
const char *const type_names[] = {"Unknown", "Consumer", "Classic"};

/* The name of a code in a table of names; nullptr out of range. */
template <size_t N>
const char *name_of(const char *const (&names)[N], int code) {
  auto c = static_cast<unsigned>(code);
  return c < N ? names[c] : nullptr;
}

/* The code of a name (any letter case) in a table of names; 0 when unknown. */
template <size_t N>
int code_of(const char *const (&names)[N], const char *name) {
  for (size_t i = 0; i < N; i++)
    if (name && strcasecmp(names[i], name) == 0) return static_cast<int>(i);
  return 0;
}

}  // namespace

extern "C" ravlin_resp_err_t ravlin_list_groups(ravlin_t *rk, const char *group, const ravlin_group_list **grplistp,
                                                int timeout_ms) {
  const int64_t abs_timeout = ravlin_timeout_init(timeout_ms);
  /* metadata first: only then are the brokers known by node id */
  for (;;) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    {
      std::shared_lock lk(rk->lock);
      if (rk->ts_metadata) break;
    }
    if (!ravlin_brokers_wait_state_change_abs(rk, version, abs_timeout)) return RAVLIN_RESP_ERR__TIMED_OUT;
  }

  ListState st;
  st.q = ravlin_q_new0(rk, false, __func__);
  st.desired_group = group;
  st.grplist_size = group ? 1 : 32;
  st.grplist = static_cast<ravlin_group_list *>(kes_calloc(1, sizeof(ravlin_group_list)));
  st.grplist->groups =
      static_cast<ravlin_group_info *>(kes_calloc(static_cast<size_t>(st.grplist_size), sizeof(ravlin_group_info)));

  int asked = 0;
  {
    std::shared_lock lk(rk->lock);
    for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
      bool skip;
      {
        std::lock_guard blk(rkb->lock);
        skip = rkb->nodeid == -1 || rkb->source == RAVLIN_LOGICAL;
      }
      if (skip) continue;
      asked++;
      st.wait_cnt++;
      ravlin_error_t *e = ravlin_ListGroupsRequest(rkb, 0, nullptr, 0, nullptr, 0, ravlin_replyq_t{ravlin_q_keep(st.q), 0},
                                                   ListGroups_resp_cb, &st);
      if (e) {
        ListGroups_resp_cb(rk, rkb, ravlin_error_code(e), nullptr, nullptr, &st);
        ravlin_error_destroy(e);
      }
    }
  }
  if (!asked) {
    record_failure(&st, RAVLIN_RESP_ERR__TRANSPORT);
  } else {
    while (st.wait_cnt > 0) {
      int left = ravlin_timeout_remains(abs_timeout);
      if (left == 0) break;
      ravlin_q_serve(st.q, left, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr);
    }
  }
  ravlin_q_disable(st.q);
  ravlin_q_purge(st.q);
  ravlin_q_destroy_owner(st.q);

  /* A failure is never undone by a later success (that would report a
   * listing without a broker's groups as whole), nor does it throw away the
   * groups the other brokers gave: any failed broker, or one not answered in
   * time, makes a list that has groups partial; without groups the failure,
   * or the time-out, is the answer. */
  ravlin_resp_err_t err;
  bool complete = st.wait_cnt == 0;
  if (st.failure)
    err = st.grplist->group_cnt > 0 ? RAVLIN_RESP_ERR__PARTIAL : st.failure;
  else if (complete)
    err = RAVLIN_RESP_ERR_NO_ERROR;
  else
    err = st.grplist->group_cnt > 0 ? RAVLIN_RESP_ERR__PARTIAL : RAVLIN_RESP_ERR__TIMED_OUT;
  if (err && err != RAVLIN_RESP_ERR__PARTIAL) {
    ravlin_group_list_destroy(st.grplist);
    return err;
  }
  *grplistp = st.grplist;
  return err;
}

extern "C" void ravlin_group_list_destroy(const ravlin_group_list *grplist0) {
  auto *grplist = const_cast<ravlin_group_list *>(grplist0);
  while (grplist->group_cnt-- > 0) {
    ravlin_group_info *gi = &grplist->groups[grplist->group_cnt];
    std::free(gi->broker.host);
    std::free(gi->group);
    std::free(gi->state);
    std::free(gi->protocol_type);
    std::free(gi->protocol);
    while (gi->member_cnt-- > 0) {
      ravlin_group_member_info *mi = &gi->members[gi->member_cnt];
      std::free(mi->member_id);
      std::free(mi->client_id);
      std::free(mi->client_host);
      std::free(mi->member_metadata);
      std::free(mi->member_assignment);
    }
    std::free(gi->members);
  }
  std::free(grplist->groups);
  std::free(grplist);
}

extern "C" const char *ravlin_consumer_group_state_name(int state) { return name_of(state_names, state); }

extern "C" int ravlin_consumer_group_state_code(const char *name) { return code_of(state_names, name); }

extern "C" const char *ravlin_consumer_group_type_name(int type) { return name_of(type_names, type); }

extern "C" int ravlin_consumer_group_type_code(const char *name) { return code_of(type_names, name); }
