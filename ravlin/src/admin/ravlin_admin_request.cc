// The admin request encoders: each picks the highest version both sides
// speak, refuses what the broker cannot do (nothing sent, the reply-queue
// reference released) and queues the request with the framework's response
// callback.
#include <cstring>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"

namespace {

// Encodes topic, partition and configuration admin calls as broker requests. The encoders share
// one course: reject an empty argument list, agree on a version, write the body field by field,
// stamp the version, apply the timeout and enqueue. Refusals come before the buffer is created, so
// a refused request leaves nothing half-built to free. The fields written must match the stamped
// version, which is why some depend on v. The three configuration calls go through one encoder
// that switches on a kind. An unset validate_only option counts as 0.
int validate_only(const ravlin_AdminOptions_t *o) {
  return o->validate_only.is_enabled ? ravlin_confval_get_int(&o->validate_only) : 0;
}

}  // namespace

ravlin_resp_err_t ravlin_CreateTopicsRequest(ravlin_broker_t *rkb, const kes_list_t *new_topics,
                                             ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  // Tested before the version, so a caller's mistake is reported as an invalid argument whatever
  // the broker supports.
  if (kes_list_cnt(new_topics) == 0)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No topics to create");
  int features;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_CreateTopics, 0, 4, &features);
  if (v == -1)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                  "Topic Admin API (KIP-4) not supported by broker, requires broker version >= 0.10.2.0");
  // Version 0 has no validate_only field. Sending the request without it would really create the
  // topics, so it is refused instead of weakened.
  if (validate_only(options) && v < 1)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                  "CreateTopics.validate_only=true not supported by broker");
  // Starts with the 4-byte topic count. The loop both sizes and checks the topics, as no buffer
  // exists yet and a refusal can simply return.
  size_t size = 4;
  for (int i = 0; i < kes_list_cnt(new_topics); i++) {
    auto *nt = static_cast<const ravlin_NewTopic_t *>(kes_list_elem(new_topics, i));
    if (v < 4 && nt->num_partitions == -1)
      return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                    "Default partition count (KIP-464) not supported by broker, requires broker version <= 2.4.0");
    // A factor of -1 is fine on older versions if replicas are given, because the body then
    // carries -1 in any case.
    if (v < 4 && nt->replication_factor == -1 && kes_list_cnt(&nt->replicas) == 0)
      return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                    "Default replication factor (KIP-464) not supported by broker, requires broker version <= 2.4.0");
    // Name with its 2-byte length, partition count, replication factor, replica count and config
    // count. A topic called logs takes 2 + 4 + 4 + 2 + 4 + 4 = 20 bytes before replicas and
    // configs.
    size += 2 + std::strlen(nt->topic) + 4 + 2 + 4 + 4;
    for (int p = 0; p < kes_list_cnt(&nt->replicas); p++)
      size += 8 + 4 * static_cast<size_t>(kes_list_cnt(static_cast<const kes_list_t *>(kes_list_elem(&nt->replicas, p))));
    for (int c = 0; c < kes_list_cnt(&nt->config); c++) {
      auto *e = static_cast<const ravlin_ConfigEntry_t *>(kes_list_elem(&nt->config, c));
      // Two 2-byte length prefixes plus the texts; a null value adds nothing beyond its prefix.
      size += 4 + std::strlen(e->name) + (e->value ? std::strlen(e->value) : 0);
    }
  }
  // The last 5 bytes are the timeout and the validate_only flag. The topic logs alone gives 4 + 20
  // + 5 = 29; version 0 leaves one byte unused.
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_CreateTopics, 1, size + 5);
  ravlin_buf_write_i32(rkbuf, kes_list_cnt(new_topics));
  for (int i = 0; i < kes_list_cnt(new_topics); i++) {
    auto *nt = static_cast<const ravlin_NewTopic_t *>(kes_list_elem(new_topics, i));
    // The protocol takes either counts or an explicit assignment. With an assignment both counts
    // go out as -1, and the broker derives them from the replica lists.
    const bool assigned = kes_list_cnt(&nt->replicas) > 0;
    ravlin_buf_write_str(rkbuf, nt->topic, -1);
    ravlin_buf_write_i32(rkbuf, assigned ? -1 : nt->num_partitions);
    ravlin_buf_write_i16(rkbuf, static_cast<int16_t>(assigned ? -1 : nt->replication_factor));
    ravlin_buf_write_i32(rkbuf, kes_list_cnt(&nt->replicas));
    for (int p = 0; p < kes_list_cnt(&nt->replicas); p++) {
      auto *brokers = static_cast<const kes_list_t *>(kes_list_elem(&nt->replicas, p));
      // The position in replicas is the partition number, so the first list describes partition 0.
      // The order of brokers is kept because Kafka takes the first as preferred leader.
      ravlin_buf_write_i32(rkbuf, p);
      ravlin_buf_write_i32(rkbuf, kes_list_cnt(brokers));
      for (int b = 0; b < kes_list_cnt(brokers); b++) ravlin_buf_write_i32(rkbuf, kes_list_get_int32(brokers, b));
    }
    ravlin_buf_write_i32(rkbuf, kes_list_cnt(&nt->config));
    for (int c = 0; c < kes_list_cnt(&nt->config); c++) {
      auto *e = static_cast<const ravlin_ConfigEntry_t *>(kes_list_elem(&nt->config, c));
      ravlin_buf_write_str(rkbuf, e->name, -1);
      ravlin_buf_write_str(rkbuf, e->value, -1);
    }
  }
  ravlin_buf_write_i32(rkbuf, ravlin_admin_options_operation_timeout(options));
  // At version 0 the byte is left out, and the check near the top has made sure that the option is
  // off in that case.
  if (v >= 1) ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(validate_only(options)));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  // The buffer is handed over here. The success code below means only that the request was queued;
  // the broker's answer comes through resp_cb.
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_DeleteTopicsRequest(ravlin_broker_t *rkb, const kes_list_t *del_topics,
                                             ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  if (kes_list_cnt(del_topics) == 0)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No topics to delete");
  int features;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DeleteTopics, 0, 1, &features);
  if (v == -1)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                  "Topic Admin API (KIP-4) not supported by broker, requires broker version >= 0.10.2.0");
  // Topic count and timeout take 4 bytes each. Deleting logs and metrics gives 8 + 6 + 9 = 23
  // bytes.
  size_t size = 8;
  for (int i = 0; i < kes_list_cnt(del_topics); i++)
    size += 2 + std::strlen(static_cast<const ravlin_DeleteTopic_t *>(kes_list_elem(del_topics, i))->topic);
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_DeleteTopics, 1, size);
  ravlin_buf_write_i32(rkbuf, kes_list_cnt(del_topics));
  for (int i = 0; i < kes_list_cnt(del_topics); i++)
    ravlin_buf_write_str(rkbuf, static_cast<const ravlin_DeleteTopic_t *>(kes_list_elem(del_topics, i))->topic, -1);
  ravlin_buf_write_i32(rkbuf, ravlin_admin_options_operation_timeout(options));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_CreatePartitionsRequest(ravlin_broker_t *rkb, const kes_list_t *new_parts,
                                                 ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                                 ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  if (kes_list_cnt(new_parts) == 0)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No partitions to create");
  int features;
  // Only version 0 is offered, so the body has no version branches and validate_only is written
  // without a check.
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_CreatePartitions, 0, 0, &features);
  if (v == -1)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                  "CreatePartitions (KIP-195) not supported by broker, requires broker version >= 1.0.0");
  // Topic count, timeout and the validate_only byte: 4 + 4 + 1.
  size_t size = 9;
  for (int i = 0; i < kes_list_cnt(new_parts); i++) {
    auto *np = static_cast<const ravlin_NewPartitions_t *>(kes_list_elem(new_parts, i));
    // The 8 covers the total and the replica count. For logs with two new partitions on three
    // brokers each, the sum is 9 + 14 + 2 * 16 = 55.
    size += 2 + std::strlen(np->topic) + 8;
    for (int p = 0; p < kes_list_cnt(&np->replicas); p++)
      size += 4 + 4 * static_cast<size_t>(kes_list_cnt(static_cast<const kes_list_t *>(kes_list_elem(&np->replicas, p))));
  }
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_CreatePartitions, 1, size);
  ravlin_buf_write_i32(rkbuf, kes_list_cnt(new_parts));
  for (int i = 0; i < kes_list_cnt(new_parts); i++) {
    auto *np = static_cast<const ravlin_NewPartitions_t *>(kes_list_elem(new_parts, i));
    ravlin_buf_write_str(rkbuf, np->topic, -1);
    // The protocol wants the number of partitions the topic shall have afterwards, not how many to
    // add: growing from 4 to 6 sends 6.
    ravlin_buf_write_i32(rkbuf, static_cast<int32_t>(np->total_cnt));
    // A count of -1 is a null array and leaves the placement to the broker. Writing 0 would send
    // an empty assignment instead.
    if (kes_list_cnt(&np->replicas) == 0) {
      ravlin_buf_write_i32(rkbuf, -1);
      continue;
    }
    ravlin_buf_write_i32(rkbuf, kes_list_cnt(&np->replicas));
    // Unlike CreateTopics, no partition number is sent. Position alone counts, the first list
    // being for the first added partition, so the order must be kept.
    for (int p = 0; p < kes_list_cnt(&np->replicas); p++) {
      auto *brokers = static_cast<const kes_list_t *>(kes_list_elem(&np->replicas, p));
      ravlin_buf_write_i32(rkbuf, kes_list_cnt(brokers));
      for (int b = 0; b < kes_list_cnt(brokers); b++) ravlin_buf_write_i32(rkbuf, kes_list_get_int32(brokers, b));
    }
  }
  ravlin_buf_write_i32(rkbuf, ravlin_admin_options_operation_timeout(options));
  ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(validate_only(options)));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

// Decides the API key, the version range and the entry layout: Describe sends names, Alter adds
// values, and Incremental also adds an operation.
enum class ConfigsKind { Alter, Incremental, Describe };

ravlin_resp_err_t configs_request(ConfigsKind kind, ravlin_broker_t *rkb, const kes_list_t *configs,
                                  ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                  ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  if (kes_list_cnt(configs) == 0)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No config resources specified");
  int16_t key, maxver, flexver;
  const char *unsupported;
  // flexver is the first version sent in the flexible encoding. Describe is handled by the default
  // branch, so key, both versions and the message are set on every path.
  switch (kind) {
    case ConfigsKind::Alter:
      key = RAVLINP_AlterConfigs, maxver = 2, flexver = 2;
      unsupported = "AlterConfigs (KIP-133) not supported by broker, requires broker version >= 0.11.0";
      break;
    case ConfigsKind::Incremental:
      key = RAVLINP_IncrementalAlterConfigs, maxver = 1, flexver = 1;
      unsupported = "IncrementalAlterConfigs (KIP-339) not supported by broker, requires broker version >= 2.3.0";
      break;
    default:
      // 99 lies above maxver, so Describe is not sent in the flexible encoding. The -1 count
      // written for it below depends on that.
      key = RAVLINP_DescribeConfigs, maxver = 1, flexver = 99;
      unsupported = "DescribeConfigs (KIP-133) not supported by broker, requires broker version >= 0.11.0";
      break;
  }
  int features;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, key, 0, maxver, &features);
  if (v == -1) return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size, unsupported);
  // The encoding must be settled when the buffer is created, because it changes how counts and
  // strings are written. Alter is flexible at version 2 but not at 1. The size is a flat 200 bytes
  // per resource, 600 for three.
  ravlin_buf_t *rkbuf =
      ravlin_buf_new_flexver_request(rkb, key, 1, 200 * static_cast<size_t>(kes_list_cnt(configs)), v >= flexver);
  ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(kes_list_cnt(configs)));
  for (int i = 0; i < kes_list_cnt(configs); i++) {
    auto *c = static_cast<const ravlin_ConfigResource_t *>(kes_list_elem(configs, i));
    ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(c->restype));
    ravlin_buf_write_str(rkbuf, c->name, -1);
    // The plain 4-byte -1 is right only in the older encoding. Raising Describe to a flexible
    // version would need another form of null array here.
    if (kind == ConfigsKind::Describe && kes_list_cnt(&c->config) == 0) {
      ravlin_buf_write_i32(rkbuf, -1); /* every configuration of the resource */
    } else {
      ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(kes_list_cnt(&c->config)));
    }
    for (int e = 0; e < kes_list_cnt(&c->config); e++) {
      auto *entry = static_cast<const ravlin_ConfigEntry_t *>(kes_list_elem(&c->config, e));
      ravlin_buf_write_str(rkbuf, entry->name, -1);
      // Describe asks by name alone. Skipping the rest also skips the entry's tags, which belong
      // to flexible versions.
      if (kind == ConfigsKind::Describe) continue;
      // The operation must stand between name and value. Plain AlterConfigs has no such field,
      // since it replaces the resource's whole configuration.
      if (kind == ConfigsKind::Incremental) ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(entry->a.op_type));
      ravlin_buf_write_str(rkbuf, entry->value, -1);
      ravlin_buf_write_tags(rkbuf);
    }
    ravlin_buf_write_tags(rkbuf);
  }
  // Describe changes nothing and has no validate_only field. The alter kinds have one in each
  // version offered, so v is not tested for them.
  if (kind == ConfigsKind::Describe) {
    if (v >= 1) ravlin_buf_write_i8(rkbuf, 1); /* include synonyms */
  } else {
    ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(validate_only(options)));
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

// By Kafka's rules, settings of the resource that the request leaves out go back to their
// defaults, so callers must pass the full set they want to keep.
ravlin_resp_err_t ravlin_AlterConfigsRequest(ravlin_broker_t *rkb, const kes_list_t *configs,
                                             ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  return configs_request(ConfigsKind::Alter, rkb, configs, options, errstr, errstr_size, replyq, resp_cb, opaque);
}

// Changes the named entries only, each by its own operation, and leaves the resource's other
// settings as they are.
ravlin_resp_err_t ravlin_IncrementalAlterConfigsRequest(ravlin_broker_t *rkb, const kes_list_t *configs,
                                                        ravlin_AdminOptions_t *options, char *errstr,
                                                        size_t errstr_size, ravlin_replyq_t replyq,
                                                        ravlin_resp_cb_t *resp_cb, void *opaque) {
  return configs_request(ConfigsKind::Incremental, rkb, configs, options, errstr, errstr_size, replyq, resp_cb,
                         opaque);
}

// A validate_only option has no effect on this call, because the shared encoder does not write it
// for Describe.
ravlin_resp_err_t ravlin_DescribeConfigsRequest(ravlin_broker_t *rkb, const kes_list_t *configs,
                                                ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                                ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  return configs_request(ConfigsKind::Describe, rkb, configs, options, errstr, errstr_size, replyq, resp_cb, opaque);
}
