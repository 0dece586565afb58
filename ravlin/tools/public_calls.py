#!/usr/bin/env python3
"""Lists the client library's public calls that a design text names and checks
them against the public headers.

    python3 ravlin/tools/public_calls.py DESIGN.md... [--header H]... [--all]

Every design file is read as Markdown whose sections start with headings
"# Part <subsystem>.<n>: <title>"; only sections of subsystems 17 to 25 (the
client library, its binding and the mock cluster) are read. A call is a name
in backquotes that starts with "ravlin_" and is neither a type (ending in _t
or _s) nor a constant. A call counts as internal, not public, when

  - the text names it where it says so: on a line or in a paragraph that
    begins with "Internal" (as in "Internal: ..." or "Internal calls:");
  - its name follows the internal naming rules of the design: a trailing 0
    (the inner form of a call), "_fl" or "_final";
  - it is a callback, request builder, response handler or parser of the
    library's own machinery (names ending in _cb, Request, _parse, _merge,
    or starting with ravlin_handle_ or ravlin_parse_), or belongs to an
    internal object family (FAMILIES below: partition objects, brokers,
    queues, ops, buffers, the group service, transactions, ...);
  - it is one of the helpers that the design lists among public calls but
    describes as serving other parts of the library (HELPERS below).

The rest are the public calls. The script prints each with "ok" when one of
the headers declares it and "MISSING" otherwise, followed by a summary line;
it exits 1 when a public call is missing. With --all it also prints the
internal names and why they count as such.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_HEADERS = [os.path.join(HERE, "..", "include", "ravlin.h"), os.path.join(HERE, "..", "include", "ravlin_mock.h")]

# Internal object families: prefix, and the public calls of the family that
# the headers must declare all the same (checked as public).
FAMILIES = [
    ("ravlin_toppar_", ()),
    ("ravlin_toppars_", ()),
    ("ravlin_broker_", ()),
    ("ravlin_brokers_", ()),
    ("ravlin_cgrp_", ()),
    ("ravlin_q_", ()),
    ("ravlin_op_", ()),
    ("ravlin_buf_", ()),
    ("ravlin_bufq_", ()),
    ("ravlin_transport_", ()),
    ("ravlin_timer_", ()),
    ("ravlin_timers_", ()),
    ("ravlin_msg_", ()),
    ("ravlin_msgq_", ()),
    ("ravlin_msgset_", ()),
    ("ravlin_msgbatch_", ()),
    ("ravlin_idemp_", ()),
    ("ravlin_txn_", ()),
    ("ravlin_txns_", ()),
    ("ravlin_coord_", ()),
    ("ravlin_assignor_", ()),
    ("ravlin_assignors_", ()),
    ("ravlin_assignment_", ()),
    ("ravlin_telemetry_", ()),
    ("ravlin_sasl_", ("ravlin_sasl_set_credentials", "ravlin_sasl_background_callbacks_enable")),
    ("ravlin_ssl_", ()),
    ("ravlin_oidc_", ()),
    ("ravlin_admin_", ()),
    ("ravlin_enq_once_", ()),
    ("ravlin_feature", ()),
    ("ravlin_features", ()),
    ("ravlin_pattern_", ()),
    ("ravlin_stats_", ()),
    ("ravlin_confval_", ()),
    ("ravlin_interceptors_", ()),
    ("ravlin_plugins_", ()),
    ("ravlin_metadata_", ("ravlin_metadata_destroy",)),
    ("ravlin_offset_", ("ravlin_offset_store", "ravlin_offset_store_message")),
    ("ravlin_mock_", ()),  # the mock's public calls are those of ravlin_mock.h
    ("ravlin_topic_partition_list_", ()),  # the list calls the headers declare are public; others helpers
    ("ravlin_topic_info_", ()),
    ("ravlin_topic_assignment_", ()),
    ("ravlin_group_member_", ()),
    ("ravlin_group_Member", ()),
    ("ravlin_aborted_txns_", ()),
    ("ravlin_partition_leader", ()),
    ("ravlin_partition_internal_", ()),
    ("ravlin_consumer_protocol_", ()),
    ("ravlin_background_", ()),
    ("ravlin_oauthbearer_", ("ravlin_oauthbearer_set_token", "ravlin_oauthbearer_set_token_failure")),
]

# Helpers of the library named among the calls of a section, with the
# section's own words on whom they serve.
HELPERS = {
    "ravlin_path_is_dir": "used by the offset file store and the TLS set-up",
    "ravlin_dir_is_empty": "used by the TLS certificate set-up",
    "ravlin_Uuid_hash": "hash of a map key",
    "ravlin_Uuid_map_hash": "hash of a map key",
    "ravlin_Uuid_ptr_cmp": "ordering of the metadata parser",
    "ravlin_Uuid_random": "random ids of the library (client instance id)",
    "ravlin_Uuid_str": "text form used in the library's logs",
    "ravlin_set_thread_name": "names the library's own threads",
    "ravlin_set_thread_sysname": "names the library's own threads",
    "ravlin_crash": "the crash report of internal consistency checks",
    "ravlin_set_fatal_error0": "raised by the data path, protocol layer and group",
    "ravlin_log0": "the library's single log entry point",
    "ravlin_global_init": "once per process, inside ravlin_new",
    "ravlin_thread_main": "body of the main thread",
    "ravlin_commit0": "the commit op made by the public commit calls",
    "ravlin_update_app_pos": "application position kept by the poll calls",
    "ravlin_consumer_err": "consumer error ops of the library",
    "ravlin_consumer_close_q": "inner form of the close calls",
    "ravlin_simple_consumer_add": "counter kept by the simple consumer calls",
    "ravlin_fetch_pos2str": "text of the library's fetch positions in logs",
    "ravlin_offset2str": "text of logical offsets in logs",
    "ravlin_err_action": "error actions of the request layer",
    "ravlin_actions2str": "error actions of the request layer",
    "ravlin_event_setup": "set-up of an op as an event",
    "ravlin_poll_cb": "the dispatcher of the handle's queues",
    "ravlin_destroy_internal": "internal destruction stage",
    "ravlin_destroy_final": "final destruction stage",
    "ravlin_dump0": "the dump's inner form, also used by the crash report",
    "ravlin_anyconf_dump_dbg": "the configuration's debug dump",
    "ravlin_anyconf_warn_deprecated": "configuration warnings at creation",
    "ravlin_conf_warn": "configuration warnings at creation",
    "ravlin_conf_finalize": "finalisation inside ravlin_new",
    "ravlin_topic_conf_finalize": "finalisation inside ravlin_new",
    "ravlin_conf_desensitize": "clearing sensitive values of copies",
    "ravlin_topic_conf_desensitize": "clearing sensitive values of copies",
    "ravlin_desensitize_str": "clearing sensitive values of copies",
    "ravlin_conf_validate_broker_version": "validation step of finalisation",
    "ravlin_conf_validate_partitioner": "validation step of finalisation",
    "ravlin_conf_validate_single": "validation step of finalisation",
    "ravlin_conf_prop_find": "lookup of the property table",
    "ravlin_conf_kv_split": "text helper of the property table",
    "ravlin_conf_cert_copy": "hook of the property table",
    "ravlin_conf_cert_dtor": "hook of the property table",
    "ravlin_conf_interceptor_copy": "hook of the property table",
    "ravlin_conf_interceptor_ctor": "hook of the property table",
    "ravlin_conf_interceptor_dtor": "hook of the property table",
    "ravlin_conf_ssl_passwd_cb": "TLS key password hook",
    "ravlin_default_topic_conf_dup": "copy of the default topic configuration",
    "ravlin_topic_new0": "inner form of topic creation",
    "ravlin_topic_proper": "resolution of a topic handle",
    "ravlin_topic_set_error": "topic state changes of the metadata code",
    "ravlin_topic_set_notexists": "topic state changes of the metadata code",
    "ravlin_topic_set_state": "topic state changes of the metadata code",
    "ravlin_topic_scan_all": "the one-second scan of the main thread",
    "ravlin_topic_leader_query0": "leader queries of the data path",
    "ravlin_topic_match": "pattern matching of subscriptions",
    "ravlin_topic_cmp_rkt": "ordering of topic objects",
    "ravlin_topic_find_by_topic_id": "lookups of the library",
    "ravlin_topic_find_fl": "lookups of the library",
    "ravlin_topic_partitions_remove": "removal at destruction",
    "ravlin_topic_metadata_update": "metadata application",
    "ravlin_topic_metadata_update2": "metadata application",
    "ravlin_topic_partition_cnt_update": "metadata application",
    "ravlin_topic_assign_uas": "metadata application",
    "ravlin_topic_destroy_final": "destructor of the last reference",
    "ravlin_propagate_consumer_topic_errors": "metadata application",
    "ravlin_purge_ua_toppar_queues": "purge of the unassigned partitions",
    "ravlin_purge_flags2str": "text of purge flags in logs",
    "ravlin_collect_partitions": "helper of the assignors",
    "ravlin_assign_partition": "helper of the assignors",
    "ravlin_assign_ranges": "helper of the assignors",
    "ravlin_range_assignor_assign_cb": "assignor callback",
    "ravlin_range_assignor_init": "assignor registration",
    "ravlin_roundrobin_assignor_assign_cb": "assignor callback",
    "ravlin_roundrobin_assignor_init": "assignor registration",
    "ravlin_sticky_assignor_assign_cb": "assignor callback",
    "ravlin_sticky_assignor_get_metadata": "assignor callback",
    "ravlin_sticky_assignor_init": "assignor registration",
    "ravlin_sticky_assignor_on_assignment_cb": "assignor callback",
    "ravlin_sticky_assignor_state_destroy": "assignor callback",
    "ravlin_use_rack_aware_assignment": "helper of the assignors",
    "ravlin_racks_match": "helper of the assignors",
    "ravlin_racks_mismatch": "helper of the assignors",
    "ravlin_rebalance_op": "rebalance ops of the group",
    "ravlin_rebalance_op_incr": "rebalance ops of the group",
    "ravlin_rebalance_protocol2str": "text of the rebalance protocol",
    "ravlin_populate_metadata_topic_racks": "step of the metadata parser",
    "ravlin_has_reliable_leader_epochs": "check of the metadata parser",
    "ravlin_get_preferred_broker": "broker choice of the fetcher",
    "ravlin_fetch_preferred_replica_handle": "fetch response handling",
    "ravlin_fetch_reply_handle": "fetch response handling",
    "ravlin_fetch_reply_handle_partition": "fetch response handling",
    "ravlin_fetch_reply_handle_partition_error": "fetch response handling",
    "ravlin_fetch_op_app_prepare": "application position of fetched messages",
    "ravlin_dr_implicit_ack": "delivery reports of the broker thread",
    "ravlin_dr_msgq0": "delivery reports of the broker thread",
    "ravlin_retry_msgq": "retries of the broker thread",
    "ravlin_consume0": "inner form of the consume calls",
    "ravlin_consume_callback0": "inner form of the consume calls",
    "ravlin_consume_cb": "serve callback of the consume calls",
    "ravlin_consume_start0": "inner form of the start calls",
    "ravlin_queue_new0": "inner form of queue creation",
    "ravlin_find_or_add_broker": "helper of the admin results",
    "ravlin_Node_new": "node objects made by the admin parsers",
    "ravlin_Node_new_from_brokers": "node objects made by the admin parsers",
    "ravlin_Node_copy": "node objects made by the admin parsers",
    "ravlin_Node_destroy": "node objects made by the admin parsers",
    "ravlin_Node_free": "node objects made by the admin parsers",
    "ravlin_ApiKey2str": "text of ApiKeys in logs",
    "ravlin_ApiVersion_is_queryable": "version fallback of the broker layer",
    "ravlin_ApiVersion_key_cmp": "ordering of the version table",
    "ravlin_ApiVersions_copy": "copy of the version table",
    "ravlin_get_legacy_ApiVersions": "version fallback of the broker layer",
    "ravlin_AuthorizedOperations_parse": "step of the admin parsers",
    "ravlin_connect_any": "connection of any broker",
    "ravlin_all_brokers_wakeup": "wake-up of every broker thread",
    "ravlin_curr_transport": "the thread's transport",
    "ravlin_recv": "transport read",
    "ravlin_send": "transport write",
    "ravlin_send_push_telemetry": "telemetry push",
    "ravlin_set_telemetry_broker_maybe": "telemetry broker choice",
    "ravlin_filter_broker_by_GetTelemetrySubscription": "telemetry broker choice",
    "ravlin_socket_cb_generic": "default socket hook of the configuration",
    "ravlin_open_cb_generic": "default open hook of the configuration",
    "ravlin_term_sig_handler": "the handle's empty signal handler",
    "ravlin_1s_tmr_cb": "timer of the main thread",
    "ravlin_gzip_compress": "codec of the message-set writer",
    "ravlin_snappy_compress_slice": "codec of the message-set writer",
    "ravlin_snappy_decompress": "codec of the message-set reader",
    "ravlin_snappy_java_uncompress": "codec of the message-set reader",
    "ravlin_zstd_compress": "codec of the message-set writer",
    "ravlin_zstd_decompress": "codec of the message-set reader",
    "ravlin_lz4_compress": "codec of the message-set writer",
    "ravlin_lz4_decompress": "codec of the message-set reader",
    "ravlin_header_copy": "copy of a header in header lists",
    "ravlin_pid2str": "text of producer ids in logs",
    "ravlin_sw_str_is_safe": "check of the telemetry software name",
    "ravlin_sw_str_sanitize_inplace": "cleaning of the telemetry software name",
    "ravlin_cert_destroy": "hook of the certificate settings",
    "ravlin_yield_thread": "the thread's yield flag",
    "ravlin_always": "constant filter of broker choices",
    "ravlin_thread_cnt_curr": "the thread counter kept by library threads",
    "ravlin_group_result_new": "group results made by the admin parsers",
    "ravlin_group_result_copy": "group results made by the admin parsers",
    "ravlin_group_result_copy_opaque": "group results made by the admin parsers",
    "ravlin_group_result_destroy": "group results made by the admin parsers",
    "ravlin_group_result_free": "group results made by the admin parsers",
    "ravlin_topic_result_new": "topic results made by the admin parsers",
    "ravlin_topic_result_destroy": "topic results made by the admin parsers",
    "ravlin_topic_result_free": "topic results made by the admin parsers",
    "ravlin_acl_result_new": "ACL results made by the admin parsers",
    "ravlin_acl_result_destroy": "ACL results made by the admin parsers",
    "ravlin_acl_result_free": "ACL results made by the admin parsers",
    "ravlin_topic_partition_result_new": "partition results made by the admin parsers",
    "ravlin_topic_partition_result_copy": "partition results made by the admin parsers",
    "ravlin_topic_partition_result_copy_opaque": "partition results made by the admin parsers",
    "ravlin_topic_partition_result_destroy": "partition results made by the admin parsers",
    "ravlin_topic_partition_result_destroy_array": "partition results made by the admin parsers",
    "ravlin_topic_partition_result_free": "partition results made by the admin parsers",
    "ravlin_AclBinding_new0": "inner form of ACL binding creation",
    "ravlin_AclBinding_free": "list element callback",
    "ravlin_AclBindingFilter_copy": "copy made by the admin calls",
    "ravlin_ConfigEntry_new0": "config entries made by the admin parsers",
    "ravlin_ConfigEntry_free": "list element callback",
    "ravlin_ConfigEntry_list_copy": "copy made by the admin calls",
    "ravlin_ConfigResource_cmp": "ordering of the admin calls",
    "ravlin_ConfigResource_free": "list element callback",
    "ravlin_ConfigResource_get_single_broker_id": "target rule of the admin calls",
    "ravlin_AdminOptions_init": "defaults of the options constructor",
    "ravlin_AdminOptions_copy_to": "copy made by the admin calls",
    "ravlin_ClusterDescription_free": "results made by the admin parsers",
    "ravlin_ConsumerGroupDescription_new": "results made by the admin parsers",
    "ravlin_ConsumerGroupDescription_free": "results made by the admin parsers",
    "ravlin_ConsumerGroupDescription_copy_opaque": "results made by the admin parsers",
    "ravlin_ConsumerGroupListing_free": "results made by the admin parsers",
    "ravlin_ConsumerGroupListing_copy_opaque": "results made by the admin parsers",
    "ravlin_ListConsumerGroupsResult_new": "results made by the admin parsers",
    "ravlin_ListConsumerGroupsResult_free": "results made by the admin parsers",
    "ravlin_ListConsumerGroupsResult_copy_opaque": "results made by the admin parsers",
    "ravlin_MemberDescription_new": "results made by the admin parsers",
    "ravlin_MemberDescription_free": "results made by the admin parsers",
    "ravlin_MemberDescription_list_copy": "results made by the admin parsers",
    "ravlin_TopicDescription_free": "results made by the admin parsers",
    "ravlin_TopicDescription_destroy": "results made by the admin parsers",
    "ravlin_ElectLeadersResult_free": "results made by the admin parsers",
    "ravlin_DeleteAcls_result_response_free": "results made by the admin parsers",
    "ravlin_ListOffsetsResultInfo_new": "results made by the admin parsers",
    "ravlin_ListOffsetsResultInfo_copy_opaque": "results made by the admin parsers",
    "ravlin_ListOffsetsResultInfo_destroy_free": "results made by the admin parsers",
    "ravlin_ListOffsets_handle_result": "result step of the admin call",
    "ravlin_ListOffsetRequest_parameters_destroy_free": "request arguments of the admin call",
    "ravlin_NewTopic_free": "list element callback",
    "ravlin_NewTopic_cmp": "lookup of the admin parsers",
    "ravlin_NewPartitions_free": "list element callback",
    "ravlin_NewPartitions_cmp": "lookup of the admin parsers",
    "ravlin_DeleteTopic_free": "list element callback",
    "ravlin_DeleteTopic_cmp": "lookup of the admin parsers",
    "ravlin_DeleteGroup_cmp": "lookup of the admin parsers",
    "ravlin_DescribeConsumerGroups_cmp": "lookup of the admin parsers",
    "ravlin_DescribeTopics_cmp": "lookup of the admin parsers",
    "ravlin_UserScramCredentialsDescription_new": "results made by the admin parsers",
    "ravlin_UserScramCredentialsDescription_destroy": "results made by the admin parsers",
    "ravlin_UserScramCredentailsDescription_set_error": "results made by the admin parsers",
    "ravlin_AlterUserScramCredentials_result_response_new": "results made by the admin parsers",
    "ravlin_AlterUserScramCredentials_result_response_destroy": "results made by the admin parsers",
    "ravlin_AlterUserScramCredentials_result_response_set_error": "results made by the admin parsers",
    "ravlin_Produce_result_new": "Produce results of the delivery reports",
    "ravlin_Produce_result_copy": "Produce results of the delivery reports",
    "ravlin_Produce_result_destroy": "Produce results of the delivery reports",
    "ravlin_ApiVersion": "the version table's record",
    "ravlin_conf": "the configuration record",
    "ravlin_telemetry": "the telemetry record",
    "ravlin_fetch_states": "the table of fetch state names",
    "ravlin_feature_names": "the table of feature names",
    "ravlin_actions_descs": "the table of error action names",
    "ravlin_sasl_provider": "the SASL provider record",
    "ravlin_error_new_v": "made by the library (the application reads error objects)",
    "ravlin_error_new_fatal": "made by the library (the application reads error objects)",
    "ravlin_error_new_retriable": "made by the library (the application reads error objects)",
    "ravlin_error_new_txn_requires_abort": "made by the library (the application reads error objects)",
    "ravlin_error_set_fatal": "made by the library (the application reads error objects)",
    "ravlin_error_set_retriable": "made by the library (the application reads error objects)",
    "ravlin_error_set_txn_requires_abort": "made by the library (the application reads error objects)",
    "ravlin_error_copy": "copies made by the library's results",
    "ravlin_error_copy_opaque": "list element copier",
    "ravlin_error_to_legacy": "classic calls of the library that return a code",
    "ravlin_conf_is_modified": "only the library calls it",
    "ravlin_topic_conf_is_modified": "only the library calls it",
    "ravlin_local_topics_to_list": "metadata refresh of the known topics",
    "ravlin_lwtopic_new": "topic references of messages without a topic object",
    "ravlin_lwtopic_destroy": "topic references of messages without a topic object",
    "ravlin_mk_brokername": "broker names of the registry",
    "ravlin_member_assigned_partitions_pair_cmp": "helper of the assignors",
    "ravlin_member_partitions_intersect": "helper of the rebalance",
    "ravlin_member_partitions_subtract": "helper of the rebalance",
    "ravlin_message_new": "messages made by the library's polls",
    "ravlin_message_get": "message view of a fetched op",
    "ravlin_message_get_from_rkm": "message view of a delivered message",
    "ravlin_op2str": "text of op types in logs",
    "ravlin_topic_partition_new_with_topic_id": "element helper of the request and group code",
    "ravlin_topic_partition_new_from_rktp": "element helper of the request and group code",
    "ravlin_topic_partition_copy": "element helper of the request and group code",
    "ravlin_topic_partition_update": "element helper of the request and group code",
    "ravlin_topic_partition_destroy_free": "list element callback",
    "ravlin_topic_partition_cmp": "ordering of the library's lists",
    "ravlin_topic_partition_cmp_opaque": "ordering of the library's lists",
    "ravlin_topic_partition_cmp_topic": "ordering of the library's lists",
    "ravlin_topic_partition_cmp_topic_id": "ordering of the library's lists",
    "ravlin_topic_partition_by_id_cmp": "ordering of the library's lists",
    "ravlin_topic_partition_by_id_cmp_opaque": "ordering of the library's lists",
    "ravlin_topic_partition_hash": "hash of the library's maps",
    "ravlin_topic_partition_hash_by_id": "hash of the library's maps",
    "ravlin_topic_partition_match": "matching of the library's lists",
    "ravlin_topic_partition_match_valid_offset": "matching of the library's lists",
    "ravlin_topic_partition_get_current_leader_epoch": "epoch the library sends to brokers",
    "ravlin_topic_partition_set_current_leader_epoch": "epoch the library sends to brokers",
    "ravlin_topic_partition_get_topic_id": "element helper of the request and group code",
    "ravlin_topic_partition_set_topic_id": "element helper of the request and group code",
    "ravlin_topic_partition_set_from_fetch_pos": "element helper of the request and group code",
    "ravlin_topic_partition_set_metadata_from_rktp_stored": "element helper of the request and group code",
    "ravlin_topic_partition_ensure_toppar": "element helper of the request and group code",
}

CONSTANT = re.compile(r"^RAVLIN_")
NAME = re.compile(r"`(ravlin_[A-Za-z0-9_]+)`")
PART = re.compile(r"^# Part (\d+)\.(\d+)")


def internal_reason(name):
    if name in HELPERS:
        return HELPERS[name]
    if re.search(r"(0|_fl|_final)$", name) or re.search(r"0_fl$", name):
        return "inner form or final destructor (naming rule)"
    if re.search(r"(_cb|Request|Request_[a-z_]+|_parse|_merge|_resp_cb|_leaders_queried_cb)$", name):
        return "callback, request builder or parser"
    if name.startswith(("ravlin_handle_", "ravlin_parse_")):
        return "response handler or parser"
    for prefix, public in FAMILIES:
        if name.startswith(prefix) and name not in public:
            return "internal object family " + prefix + "*"
    return None


def read_calls(paths):
    """name -> list of (part, internal cue seen)"""
    calls = {}
    for path in paths:
        subsystem = None
        part = None
        block = False
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = PART.match(line)
                if m:
                    subsystem = int(m.group(1))
                    part = m.group(1) + "." + m.group(2)
                    block = False
                    continue
                if line.startswith("# "):
                    subsystem = None
                    continue
                if subsystem is None or not 17 <= subsystem <= 25:
                    continue
                text = line.strip()
                if not text:
                    block = False
                    continue
                bullet = text.startswith("- ")
                body = text[2:] if bullet else text
                starts_internal = bool(re.match(r"\**Internal\b", body))
                if not bullet:
                    block = starts_internal
                cue = block or starts_internal
                for n in NAME.findall(line):
                    if re.search(r"_(t|s)$", n) or CONSTANT.match(n):
                        continue
                    calls.setdefault(n, []).append((part, cue))
    return calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("design", nargs="+", help="Markdown files with the design's sections")
    ap.add_argument("--header", action="append", help="public header to check (default ravlin.h, ravlin_mock.h)")
    ap.add_argument("--all", action="store_true", help="also list the internal names and why")
    args = ap.parse_args()
    headers = args.header or DEFAULT_HEADERS
    declared, records = set(), set()
    for h in headers:
        with open(h, encoding="utf-8") as f:
            text = f.read()
        declared.update(re.findall(r"\b(ravlin_[A-Za-z0-9_]+)\s*\(", text))
        records.update(re.findall(r"\bstruct\s+(ravlin_[A-Za-z0-9_]+)", text))
    calls = read_calls(args.design)
    public, internal = [], []
    for name in sorted(calls):
        if name in records:
            continue  # a record tag, not a call
        where = calls[name]
        parts = sorted({p for p, _ in where}, key=lambda p: [int(x) for x in p.split(".")])
        if name in declared:
            public.append((name, parts, True))
            continue
        reason = internal_reason(name)
        if reason is None and all(cue for _, cue in where):
            reason = "named as internal"
        if reason is None:
            public.append((name, parts, False))
        else:
            internal.append((name, parts, reason))
    missing = [p for p in public if not p[2]]
    for name, parts, ok in public:
        print("%-8s %-52s %s" % ("ok" if ok else "MISSING", name, ", ".join(parts)))
    if args.all:
        for name, parts, reason in internal:
            print("%-8s %-52s %s (%s)" % ("internal", name, ", ".join(parts), reason))
    print("%d public calls named, %d declared, %d missing; %d internal names" %
          (len(public), len(public) - len(missing), len(missing), len(internal)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
