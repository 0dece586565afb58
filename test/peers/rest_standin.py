#!/usr/bin/env python3
"""A stateful stand-in for the REST services the day-2 reconcilers call, for
end-to-end tests of the manager binary: Kafka REST v3 (topics, cluster links
and their mirror topics) and the Tollan role-binding API (/security/1.0) on
one endpoint, as a KafkaRestClass serves both, and, on its own endpoint when
started with --lexicor, the Lexicor schema service (subjects, compatibility
levels, modes, exporters).

Unlike canned replies, what a call creates exists afterwards, what it
changes reads back changed and what it deletes is gone, so a test sees the
effect of each call: a promoted or failed-over mirror topic reads
"PENDING_STOPPED" once, then "STOPPED"; a new exporter reads "STARTING" once,
then "RUNNING", a paused one "PAUSED", a resumed one "RUNNING". Brokers take
their dynamic settings (configs:alter); a broker whose removal was asked
(brokers:delete) reports its remove-broker task "IN_PROGRESS" once, then
"COMPLETED", and from then on holds no partition replica (every other broker
holds three); lifted replica exclusions are kept. Answers follow the
services' documented records; only the fields the callers read are filled
in beyond the required ones.

The test reads and steers it on paths of its own (never logged):
  GET  /_standin/state     the whole state as JSON
  GET  /_standin/requests  every request so far: method, target, body
  POST /_standin/clear     forgets the requests
  POST /_standin/fail      {"method","path","status","body"}: that request
                           fails once with that answer (a path with a query
                           names the whole target, else any query matches)
  POST /_standin/cluster   {"clusterId"}: the Kafka cluster id from now on

Started as `rest_standin.py --url-file F [--cluster-id ID] [--lexicor]`: it
listens on 127.0.0.1, port 0, and writes "http://127.0.0.1:<port>" to F (by
rename, so a reader never sees half of it). It stops on SIGTERM.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20


class Answer(Exception):
    """Ends a handler with an HTTP answer (status, JSON value or text)."""

    def __init__(self, status, body=None, content_type=None):
        super().__init__(status)
        self.status, self.body, self.content_type = status, body, content_type


def error(status, code, message):
    """The services' error record."""
    return Answer(status, {"error_code": code, "message": message})


class State:
    def __init__(self, cluster_id, lexicor):
        self.lock = threading.Lock()
        self.lexicor = lexicor
        self.cluster_id = cluster_id
        self.requests = []
        self.failures = []  # [(method, path, status, body)]
        # Kafka REST: topic name -> {partitions, replication_factor, configs}
        self.topics = {}
        # link name -> {link_id, tethra_id, source_cluster_id, configs, mirrors}
        self.links = {}
        self.link_serial = 0
        # Brokers: id (text) -> {setting: value}; removals: id (text) ->
        # task status; the ids whose replica exclusions were lifted, in order.
        self.broker_configs = {}
        self.removals = {}
        self.exclusions_removed = []
        # Tollan: [{principal, role, scope, pattern}] (pattern None: the scope)
        self.bindings = []
        # Lexicor
        self.global_config = "BACKWARD"
        self.global_mode = "READWRITE"
        self.subject_config = {}
        self.subject_mode = {}
        self.subjects = {}  # name -> [{version, id, schema, schemaType, references, deleted}]
        self.subject_deleted = {}  # name -> True when soft-deleted as a whole
        self.schema_ids = {}  # (schemaType, schema) -> id
        self.next_id = 1
        self.exporters = {}  # name -> {info, state}

    def dump(self):
        if self.lexicor:
            return {
                "globalConfig": self.global_config,
                "globalMode": self.global_mode,
                "subjectConfig": self.subject_config,
                "subjectMode": self.subject_mode,
                "subjects": self.subjects,
                "subjectDeleted": self.subject_deleted,
                "exporters": self.exporters,
            }
        return {
            "clusterId": self.cluster_id,
            "topics": self.topics,
            "links": self.links,
            "bindings": self.bindings,
            "brokerConfigs": self.broker_configs,
            "removals": self.removals,
            "exclusionsRemoved": self.exclusions_removed,
        }


def segments(path):
    return [urllib.parse.unquote(s) for s in path.strip("/").split("/") if s != ""]


class KafkaRest:
    """/kafka/v3 under the cluster id of the stand-in."""

    def __init__(self, st):
        self.st = st

    def handle(self, method, seg, query, body):
        st = self.st
        if seg == ["clusters"] and method == "GET":
            return 200, {"kind": "KafkaClusterList", "metadata": {}, "data": [self.cluster()]}
        if len(seg) < 2 or seg[0] != "clusters":
            raise error(404, 404, "HTTP 404 Not Found")
        if seg[1] != st.cluster_id:
            raise error(404, 40402, "Cluster " + seg[1] + " cannot be found.")
        rest = seg[2:]
        if not rest and method == "GET":
            return 200, self.cluster()
        if rest[:1] == ["topics"]:
            return self.topics(method, rest[1:], body)
        if rest[:1] == ["links"]:
            return self.links(method, rest[1:], query, body)
        if rest[:1] in (["brokers"], ["brokers:delete"], ["broker-replica-exclusions:delete"]):
            return self.brokers(method, rest, body)
        raise error(404, 404, "HTTP 404 Not Found")

    def cluster(self):
        return {"kind": "KafkaCluster", "metadata": {}, "cluster_id": self.st.cluster_id}

    def topic(self, name):
        t = self.st.topics.get(name)
        if t is None:
            raise error(404, 40403, "This server does not host this topic-partition.")
        return t

    def topic_record(self, name, t):
        return {"kind": "KafkaTopic", "metadata": {}, "cluster_id": self.st.cluster_id, "topic_name": name,
                "is_internal": False, "partitions_count": t["partitions"],
                "replication_factor": t["replication_factor"]}

    def topics(self, method, rest, body):
        st = self.st
        if not rest:
            if method == "GET":
                return 200, {"kind": "KafkaTopicList", "metadata": {},
                             "data": [self.topic_record(n, t) for n, t in sorted(st.topics.items())]}
            if method == "POST":
                req = body or {}
                name = req.get("topic_name", "")
                if not name:
                    raise error(400, 400, "topic_name is required")
                if name in st.topics:
                    raise error(400, 40002, "Topic '" + name + "' already exists.")
                st.topics[name] = {
                    "partitions": int(req.get("partitions_count") or 1),
                    "replication_factor": int(req.get("replication_factor") or 1),
                    "configs": {c["name"]: c.get("value") for c in req.get("configs") or []},
                }
                return 201, self.topic_record(name, st.topics[name])
            raise error(405, 405, "HTTP 405 Method Not Allowed")
        name, sub = rest[0], rest[1:]
        t = self.topic(name)
        if not sub:
            if method == "GET":
                return 200, self.topic_record(name, t)
            if method == "DELETE":
                del st.topics[name]
                # A mirror topic leaves its link with it.
                for l in st.links.values():
                    l["mirrors"].pop(name, None)
                return 204, None
        elif sub == ["partitions"] and method == "GET":
            return 200, {"kind": "KafkaPartitionList", "metadata": {},
                         "data": [{"kind": "KafkaPartition", "metadata": {}, "cluster_id": st.cluster_id,
                                   "topic_name": name, "partition_id": i} for i in range(t["partitions"])]}
        elif sub == ["partitions"] and method == "POST":
            t["partitions"] = int((body or {}).get("partitions_count") or t["partitions"])
            return 200, self.topic_record(name, t)
        elif sub == ["configs"] and method == "GET":
            return 200, {"kind": "KafkaTopicConfigList", "metadata": {},
                         "data": [{"kind": "KafkaTopicConfig", "metadata": {}, "cluster_id": st.cluster_id,
                                   "topic_name": name, "name": k, "value": v, "is_default": False,
                                   "is_read_only": False, "is_sensitive": False, "source": "DYNAMIC_TOPIC_CONFIG",
                                   "synonyms": []} for k, v in sorted(t["configs"].items())]}
        elif sub == ["configs:alter"] and method == "POST":
            alter(t["configs"], body)
            return 204, None
        raise error(405, 405, "HTTP 405 Method Not Allowed")

    def meta(self, path):
        return {"self": "http://stand-in/kafka/v3/clusters/" + self.st.cluster_id + path}

    def brokers(self, method, rest, body):
        st = self.st
        req = body or {}
        if rest == ["brokers:delete"] and method == "POST":
            ids = [int(b) for b in req.get("broker_ids") or []]
            if not ids:
                raise error(400, 400, "broker_ids must not be empty")
            for b in ids:
                st.removals[str(b)] = "IN_PROGRESS"
            return 202, {"kind": "KafkaBrokerRemovalList", "metadata": self.meta("/brokers:delete"),
                         "data": [{"kind": "KafkaBrokerRemoval", "metadata": self.meta("/brokers/%d" % b),
                                   "cluster_id": st.cluster_id, "broker_id": b,
                                   "broker_task": {"related": "/brokers/%d/tasks/remove-broker" % b},
                                   "broker": {"related": "/brokers/%d" % b}} for b in ids]}
        if rest == ["broker-replica-exclusions:delete"] and method == "POST":
            data = []
            for e in req.get("data") or []:
                b = int(e["broker_id"])
                st.exclusions_removed.append(b)
                data.append({"kind": "KafkaAlterBrokerReplicaExclusion",
                             "metadata": self.meta("/broker-replica-exclusions/%d" % b), "cluster_id": st.cluster_id,
                             "broker_id": b, "exclusion": "DELETED", "reason": e.get("reason", ""),
                             "broker": {"related": "/brokers/%d" % b}})
            return 200, {"kind": "KafkaAlterBrokerReplicaExclusionList", "metadata": self.meta(""), "data": data}
        if rest == ["brokers", "-", "tasks", "remove-broker"] and method == "GET":
            data = []
            for b, status in sorted(st.removals.items()):
                data.append({"kind": "KafkaBrokerTask", "metadata": self.meta("/brokers/%s/tasks/remove-broker" % b),
                             "cluster_id": st.cluster_id, "broker_id": int(b), "task_type": "remove-broker",
                             "task_status": status, "sub_task_statuses": {}, "created_at": "2024-01-01T00:00:00Z",
                             "updated_at": "2024-01-01T00:00:00Z", "broker": {"related": "/brokers/" + b}})
                # A removal is seen in progress once, then completed.
                if status == "IN_PROGRESS":
                    st.removals[b] = "COMPLETED"
            return 200, {"kind": "KafkaBrokerTaskList", "metadata": self.meta("/brokers/-/tasks"), "data": data}
        if len(rest) == 3 and rest[2] == "partition-replicas" and method == "GET":
            b = rest[1]
            held = 0 if st.removals.get(b) == "COMPLETED" else 3
            return 200, {"kind": "KafkaReplicaList", "metadata": self.meta("/brokers/%s/partition-replicas" % b),
                         "data": [{"kind": "KafkaReplica", "metadata": self.meta(""), "cluster_id": st.cluster_id,
                                   "topic_name": "ostrel-rf3", "partition_id": p, "broker_id": int(b),
                                   "is_leader": False, "is_in_sync": True, "broker": {"related": "/brokers/" + b}}
                                  for p in range(held)]}
        if len(rest) == 3 and rest[2] == "configs:alter" and method == "POST":
            alter(st.broker_configs.setdefault(rest[1], {}), body)
            return 204, None
        raise error(404, 404, "HTTP 404 Not Found")

    def link_record(self, name, l):
        return {"kind": "KafkaLinkData", "metadata": {}, "source_cluster_id": l["source_cluster_id"],
                "destination_cluster_id": self.st.cluster_id, "link_name": name, "link_id": l["link_id"],
                "tethra_id": l["tethra_id"], "topics_names": sorted(l["mirrors"])}

    def mirror_record(self, link, name, m, moving):
        out = {"kind": "KafkaMirrorData", "metadata": {}, "link_name": link, "mirror_topic_name": name,
               "source_topic_name": m["source_topic_name"], "num_partitions": m["partitions"], "mirror_lags": [],
               "mirror_status": m["status"], "state_time_ms": m["state_time_ms"]}
        # A stopping mirror topic is seen stopping once, then stopped.
        if moving and m["status"] == "PENDING_STOPPED":
            m["status"] = "STOPPED"
            m["state_time_ms"] = now_ms()
        return out

    def links(self, method, rest, query, body):
        st = self.st
        if not rest:
            if method == "GET":
                return 200, {"kind": "KafkaLinkDataList", "metadata": {},
                             "data": [self.link_record(n, l) for n, l in sorted(st.links.items())]}
            if method == "POST":
                name = query.get("link_name", [""])[0]
                if not name:
                    raise error(400, 400, "link_name is required")
                if name in st.links:
                    raise error(400, 400, "Cluster link '" + name + "' already exists.")
                req = body or {}
                configs = {c["name"]: c.get("value") for c in req.get("configs") or []}
                if not req.get("source_cluster_id") and configs.get("link.mode") != "SOURCE":
                    raise error(400, 400, "source_cluster_id is required")
                if query.get("validate_only", ["false"])[0] == "true":
                    return 204, None
                st.link_serial += 1
                st.links[name] = {"link_id": "link-id-%d" % st.link_serial,
                                  "tethra_id": "tethra-%d" % st.link_serial,
                                  "source_cluster_id": req.get("source_cluster_id"), "configs": configs,
                                  "mirrors": {}}
                return 204, None
            raise error(405, 405, "HTTP 405 Method Not Allowed")
        name, sub = rest[0], rest[1:]
        if name == "-" and sub == ["mirrors"] and method == "GET":
            data = [self.mirror_record(n, m_name, m, True) for n, l in sorted(st.links.items())
                    for m_name, m in sorted(l["mirrors"].items()) if wanted(query, m)]
            return 200, {"kind": "KafkaMirrorDataList", "metadata": {}, "data": data}
        l = st.links.get(name)
        if l is None:
            raise error(404, 404, "Cluster link '" + name + "' does not exist.")
        if not sub:
            if method == "GET":
                return 200, self.link_record(name, l)
            if method == "DELETE":
                # Mirror topics still mirroring hold the link; stopping ones do not.
                live = [m for m, v in l["mirrors"].items() if v["status"] in ("ACTIVE", "PAUSED")]
                if live and query.get("force", ["false"])[0] != "true":
                    raise error(400, 400, "Cluster link '" + name + "' has mirror topics that are still mirroring: " +
                                      ", ".join(sorted(live)))
                del st.links[name]
                return 204, None
        elif sub == ["configs"] and method == "GET":
            return 200, {"kind": "KafkaLinkConfigDataList", "metadata": {},
                         "data": [{"kind": "KafkaLinkConfigData", "metadata": {}, "cluster_id": st.cluster_id,
                                   "name": k, "value": v, "read_only": False, "sensitive": False,
                                   "source": "DYNAMIC_CLUSTER_LINK_CONFIG", "synonyms": [], "link_name": name}
                                  for k, v in sorted(l["configs"].items())]}
        elif sub == ["configs:alter"] and method == "PUT":
            alter(l["configs"], body)
            return 204, None
        elif sub == ["mirrors"] and method == "GET":
            data = [self.mirror_record(name, m_name, m, True) for m_name, m in sorted(l["mirrors"].items())
                    if wanted(query, m)]
            return 200, {"kind": "KafkaMirrorDataList", "metadata": {}, "data": data}
        elif sub == ["mirrors"] and method == "POST":
            req = body or {}
            source = req.get("source_topic_name", "")
            mirror = req.get("mirror_topic_name") or source
            if not source:
                raise error(400, 400, "source_topic_name is required")
            if mirror in st.topics:
                raise error(400, 40002, "Topic '" + mirror + "' already exists.")
            rf = int(req.get("replication_factor") or 3)
            l["mirrors"][mirror] = {"source_topic_name": source, "partitions": 3, "status": "ACTIVE",
                                    "state_time_ms": now_ms()}
            st.topics[mirror] = {"partitions": 3, "replication_factor": rf,
                                 "configs": {c["name"]: c.get("value") for c in req.get("configs") or []}}
            return 201, None
        elif len(sub) == 2 and sub[0] == "mirrors" and method == "GET":
            m = l["mirrors"].get(sub[1])
            if m is None:
                raise error(404, 404, "Topic '" + sub[1] + "' is not a mirror topic of link '" + name + "'.")
            return 200, self.mirror_record(name, sub[1], m, True)
        elif len(sub) == 1 and sub[0].startswith("mirrors:") and method == "POST":
            op = sub[0][len("mirrors:"):]
            target = {"promote": "PENDING_STOPPED", "failover": "PENDING_STOPPED", "pause": "PAUSED",
                      "resume": "ACTIVE"}.get(op)
            if target is None:
                raise error(404, 404, "HTTP 404 Not Found")
            data = []
            for t in (body or {}).get("mirror_topic_names") or []:
                m = l["mirrors"].get(t)
                entry = {"kind": "AlterMirrorStatusResponseData", "metadata": {}, "mirror_topic_name": t,
                         "error_message": None, "error_code": None, "mirror_lags": []}
                if m is None:
                    entry["error_message"], entry["error_code"] = "Topic '" + t + "' is not a mirror topic.", 404
                elif m["status"] in ("STOPPED", "PENDING_STOPPED") and op != "pause":
                    entry["error_message"], entry["error_code"] = "Topic '" + t + "' has already stopped.", 400
                else:
                    m["status"], m["state_time_ms"] = target, now_ms()
                data.append(entry)
            return 200, {"kind": "AlterMirrorStatusResponseDataList", "metadata": {}, "data": data}
        raise error(405, 405, "HTTP 405 Method Not Allowed")


def wanted(query, m):
    want = query.get("mirror_status")
    return not want or m["status"] in want


def alter(configs, body):
    # The operation is "SET" or "DELETE", or their ordinals "0" and "1".
    for c in (body or {}).get("data") or []:
        if str(c.get("operation", "")).upper() in ("DELETE", "1"):
            configs.pop(c["name"], None)
        else:
            configs[c["name"]] = c.get("value")


def now_ms():
    return int(time.time() * 1000)


class Tollan:
    """/security/1.0: role bindings of principals, kept as a list."""

    def __init__(self, st):
        self.st = st

    def handle(self, method, seg, body):
        st = self.st
        if seg == ["metadataClusterId"] and method == "GET":
            return 200, st.cluster_id, "text/plain"
        # principals/{p}/roles/{r}[/bindings]
        if len(seg) in (4, 5) and seg[0] == "principals" and seg[2] == "roles":
            principal, role = seg[1], seg[3]
            if len(seg) == 5 and seg[4] != "bindings":
                raise error(404, 404, "HTTP 404 Not Found")
            req = body if isinstance(body, dict) else {}
            if len(seg) == 4:
                scope, patterns = req, [None]
            else:
                scope, patterns = req.get("scope") or {}, req.get("resourcePatterns") or []
                if not patterns:
                    raise error(400, 400, "resourcePatterns must not be empty")
            if not scope.get("clusters") and not scope.get("clusterName"):
                raise error(400, 400, "a scope names clusters or a cluster name")
            if method == "POST":
                for p in patterns:
                    entry = {"principal": principal, "role": role, "scope": scope, "pattern": p}
                    if entry not in st.bindings:
                        st.bindings.append(entry)
                return 204, None, None
            if method == "DELETE":
                for p in patterns:
                    entry = {"principal": principal, "role": role, "scope": scope, "pattern": p}
                    if entry in st.bindings:
                        st.bindings.remove(entry)
                return 204, None, None
        raise error(404, 404, "HTTP 404 Not Found")


class Lexicor:
    """The schema service: subjects and versions, levels, modes, exporters."""

    def __init__(self, st):
        self.st = st

    def handle(self, method, seg, query, body):
        st = self.st
        if seg == ["config"]:
            if method == "GET":
                return 200, {"compatibilityLevel": st.global_config}
            if method == "PUT":
                st.global_config = (body or {}).get("compatibility", st.global_config)
                return 200, {"compatibility": st.global_config}
        if seg == ["mode"]:
            if method == "GET":
                return 200, {"mode": st.global_mode}
            if method == "PUT":
                st.global_mode = (body or {}).get("mode", st.global_mode)
                return 200, {"mode": st.global_mode}
        if len(seg) == 2 and seg[0] == "config":
            return self.setting(method, seg[1], body, st.subject_config, "compatibilityLevel", "compatibility", 40408,
                                "Subject '%s' does not have subject-level compatibility configured")
        if len(seg) == 2 and seg[0] == "mode":
            return self.setting(method, seg[1], body, st.subject_mode, "mode", "mode", 40409,
                                "Subject '%s' does not have subject-level mode configured")
        if seg == ["subjects"] and method == "GET":
            return 200, sorted(s for s in st.subjects if not st.subject_deleted.get(s))
        if seg[:1] == ["subjects"] and len(seg) >= 2:
            return self.subject(method, seg[1], seg[2:], query, body)
        if seg[:1] == ["exporters"]:
            return self.exporter(method, seg[1:], body)
        raise error(404, 404, "HTTP 404 Not Found")

    def setting(self, method, subject, body, store, read_key, write_key, missing_code, missing_text):
        if method == "GET":
            if subject not in store:
                raise error(404, missing_code, missing_text % subject)
            return 200, {read_key: store[subject]}
        if method == "PUT":
            value = (body or {}).get(write_key, "")
            if not value:
                raise error(422, 42203, "Invalid compatibility level" if write_key == "compatibility"
                                     else "Invalid mode")
            store[subject] = value
            return 200, {write_key: value}
        if method == "DELETE":
            if subject not in store:
                raise error(404, missing_code, missing_text % subject)
            old = store.pop(subject)
            return 200, {read_key: old}
        raise error(405, 405, "HTTP 405 Method Not Allowed")

    def live(self, subject):
        return [v for v in self.st.subjects.get(subject, []) if not v["deleted"]]

    def mode_of(self, subject):
        return self.st.subject_mode.get(subject, self.st.global_mode)

    def subject(self, method, subject, rest, query, body):
        st = self.st
        permanent = query.get("permanent", ["false"])[0] == "true"
        if rest == ["versions"] and method == "POST":
            req = body or {}
            schema = req.get("schema", "")
            if not schema:
                raise error(422, 42201, "Empty schema")
            if self.mode_of(subject) in ("READONLY", "READONLY_OVERRIDE"):
                raise error(422, 42205, "Subject " + subject + " is in read-only mode")
            kind = req.get("schemaType") or "AVRO"
            for v in self.live(subject):
                if v["schema"] == schema and v["schemaType"] == kind:
                    return 200, {"id": v["id"]}
            sid = st.schema_ids.get((kind, schema))
            if sid is None:
                sid = st.next_id
                st.next_id += 1
                st.schema_ids[(kind, schema)] = sid
            versions = st.subjects.setdefault(subject, [])
            versions.append({"version": (versions[-1]["version"] + 1) if versions else 1, "id": sid,
                             "schema": schema, "schemaType": kind, "references": req.get("references") or [],
                             "deleted": False})
            st.subject_deleted.pop(subject, None)
            return 200, {"id": sid}
        if subject not in st.subjects:
            raise error(404, 40401, "Subject '" + subject + "' not found.")
        if not rest:
            if method == "DELETE":
                if not permanent:
                    if st.subject_deleted.get(subject):
                        raise error(404, 40404, "Subject '" + subject + "' was soft deleted."
                                             "Set permanent=true to delete permanently")
                    gone = [v["version"] for v in self.live(subject)]
                    for v in st.subjects[subject]:
                        v["deleted"] = True
                    st.subject_deleted[subject] = True
                    return 200, gone
                if not st.subject_deleted.get(subject):
                    raise error(404, 40405, "Subject '" + subject + "' was not deleted first before being "
                                         "permanently deleted")
                gone = [v["version"] for v in st.subjects.pop(subject)]
                st.subject_deleted.pop(subject, None)
                st.subject_config.pop(subject, None)
                st.subject_mode.pop(subject, None)
                return 200, gone
        if rest == ["versions"] and method == "GET":
            return 200, [v["version"] for v in self.live(subject)]
        if len(rest) == 2 and rest[0] == "versions":
            versions = st.subjects[subject]
            if rest[1] == "latest":
                live = self.live(subject)
                if not live:
                    raise error(404, 40402, "Version latest not found.")
                v = live[-1]
            else:
                try:
                    n = int(rest[1])
                except ValueError:
                    raise error(422, 42202, "The specified version '" + rest[1] + "' is not a valid "
                                         "version id.")
                found = [v for v in versions if v["version"] == n]
                if not found:
                    raise error(404, 40402, "Version " + rest[1] + " not found.")
                v = found[0]
            if method == "GET":
                if v["deleted"] and query.get("deleted", ["false"])[0] != "true":
                    raise error(404, 40402, "Version " + rest[1] + " not found.")
                return 200, {"subject": subject, "version": v["version"], "id": v["id"],
                             "schemaType": v["schemaType"], "references": v["references"], "schema": v["schema"]}
            if method == "DELETE":
                if not permanent:
                    if v["deleted"]:
                        raise error(404, 40406, "Subject '%s' Version %d was soft deleted.Set "
                                             "permanent=true to delete permanently" % (subject, v["version"]))
                    v["deleted"] = True
                    return 200, v["version"]
                if not v["deleted"]:
                    raise error(404, 40407, "Subject '%s' Version %d was not deleted first before being "
                                         "permanently deleted" % (subject, v["version"]))
                versions.remove(v)
                return 200, v["version"]
        raise error(405, 405, "HTTP 405 Method Not Allowed")

    def exporter(self, method, rest, body):
        st = self.st
        if not rest:
            if method == "GET":
                return 200, sorted(st.exporters)
            if method == "POST":
                req = body or {}
                name = req.get("name", "")
                if not name:
                    raise error(422, 42201, "Name is required")
                if name in st.exporters:
                    raise error(409, 40950, "Exporter " + name + " already exists.")
                info = {k: req[k] for k in ("name", "subjects", "contextType", "context", "subjectRenameFormat",
                                            "config") if k in req}
                info.setdefault("contextType", "AUTO")
                st.exporters[name] = {"info": info, "state": "STARTING", "offset": 0}
                return 200, {"name": name}
        if not rest:
            raise error(405, 405, "HTTP 405 Method Not Allowed")
        name, sub = rest[0], rest[1:]
        e = st.exporters.get(name)
        if e is None:
            raise error(404, 40450, "Exporter " + name + " not found.")
        if not sub:
            if method == "GET":
                return 200, e["info"]
            if method == "PUT":
                if e["state"] != "PAUSED":
                    raise error(409, 40952, "Exporter " + name + " must be paused first.")
                for k, v in (body or {}).items():
                    if k in ("subjects", "contextType", "context", "subjectRenameFormat", "config"):
                        e["info"][k] = v
                return 200, {"name": name}
            if method == "DELETE":
                del st.exporters[name]
                return 204, None
        elif sub == ["status"] and method == "GET":
            out = {"name": name, "state": e["state"], "offset": e["offset"], "ts": now_ms()}
            # A new exporter is seen starting once, then running.
            if e["state"] == "STARTING":
                e["state"] = "RUNNING"
            return 200, out
        elif sub == ["config"] and method == "GET":
            return 200, e["info"].get("config", {})
        elif sub == ["config"] and method == "PUT":
            e["info"].setdefault("config", {}).update(body or {})
            return 200, {"name": name}
        elif sub == ["pause"] and method == "PUT":
            e["state"] = "PAUSED"
            return 200, {"name": name}
        elif sub == ["resume"] and method == "PUT":
            if e["state"] != "PAUSED":
                raise error(409, 40953, "Exporter " + name + " is not paused.")
            e["state"] = "RUNNING"
            return 200, {"name": name}
        elif sub == ["reset"] and method == "PUT":
            e["offset"] = 0
            return 200, {"name": name}
        raise error(405, 405, "HTTP 405 Method Not Allowed")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    def do_DELETE(self):
        self.serve("DELETE")

    def do_PATCH(self):
        self.serve("PATCH")

    def serve(self, method):
        st = self.state
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.answer(413, {"error_code": 413, "message": "request too large"}, None, False)
            return
        raw = self.rfile.read(length) if length else b""
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        seg = segments(parsed.path)
        if seg[:1] == ["_standin"]:
            with st.lock:
                if seg == ["_standin", "state"]:
                    return self.answer(200, st.dump(), None, False)
                if seg == ["_standin", "requests"]:
                    return self.answer(200, st.requests, None, False)
                if seg == ["_standin", "clear"]:
                    st.requests = []
                    return self.answer(204, None, None, False)
                if seg == ["_standin", "cluster"]:
                    st.cluster_id = json.loads(raw or b"{}")["clusterId"]
                    return self.answer(204, None, None, False)
                if seg == ["_standin", "fail"]:
                    f = json.loads(raw or b"{}")
                    st.failures.append((f["method"], f["path"], int(f["status"]), f.get("body", {})))
                    return self.answer(204, None, None, False)
            return self.answer(404, None, None, False)
        text = raw.decode("utf-8", "replace")
        with st.lock:
            st.requests.append({"method": method, "target": target, "path": parsed.path, "body": text,
                                "contentType": self.headers.get("Content-Type", "")})
            try:
                for i, (m, p, status, fbody) in enumerate(st.failures):
                    if m == method and p == (target if "?" in p else parsed.path):
                        del st.failures[i]
                        raise Answer(status, fbody)
                try:
                    body = json.loads(text) if text.strip() else None
                except ValueError:
                    raise Answer(400, {"error_code": 400, "message": "Unexpected character in the request body"})
                if st.lexicor:
                    status, value = Lexicor(st).handle(method, seg, query, body)
                    ctype = None
                elif seg[:2] == ["kafka", "v3"]:
                    status, value = KafkaRest(st).handle(method, seg[2:], query, body)
                    ctype = None
                elif seg[:2] == ["security", "1.0"]:
                    status, value, ctype = Tollan(st).handle(method, seg[2:], body)
                else:
                    raise Answer(404, {"error_code": 404, "message": "HTTP 404 Not Found"})
            except Answer as a:
                status, value, ctype = a.status, a.body, a.content_type
        self.answer(status, value, ctype, st.lexicor)

    def answer(self, status, value, ctype, lexicor):
        if value is None:
            data = b""
        elif ctype == "text/plain":
            data = str(value).encode()
        else:
            data = json.dumps(value).encode()
            ctype = "application/vnd.lexicor.v1+json" if lexicor else "application/json"
        self.send_response(status)
        if data:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url-file", required=True)
    ap.add_argument("--cluster-id", default="stand-in-cluster")
    ap.add_argument("--lexicor", action="store_true")
    args = ap.parse_args()
    Handler.state = State(args.cluster_id, args.lexicor)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    tmp = args.url_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("http://127.0.0.1:%d\n" % server.server_address[1])
    os.rename(tmp, args.url_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
