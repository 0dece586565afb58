#!/usr/bin/env python3
"""Writes the seed corpus of the operator's fuzz targets into fuzz/corpus/<target>/
from the tests' fixtures: the texts of the tests' sources (raw strings), the
resource fixtures of api/v1beta1/testdata, the YAML test data, and key material
made here with the openssl command (keys, certificates, requests, PKCS#12 stores).

  python3 fuzz/seeds.py            # (re)writes the seeds; inputs found by runs stay

Each seed starts with the choice bytes its target reads (see the target's
header comment). Files are named "seed-<what>"; inputs kept from fuzzing runs
have other names and are never touched.
"""
import base64
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def src(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def raw_strings(path):
    """The raw string literals of a C++ source, adjacent ones joined."""
    text = src(path)
    out = []
    pattern = re.compile(r'R"([^()\s]{0,16})\((.*?)\)\1"((?:\s*R"[^()\s]{0,16}\(.*?\)[^()\s]{0,16}")*)', re.S)
    for m in pattern.finditer(text):
        s = m.group(2)
        for more in re.finditer(r'R"([^()\s]{0,16})\((.*?)\)\1"', m.group(3), re.S):
            s += more.group(2)
        out.append(s)
    return out


def json_strings(paths):
    seen, out = set(), []
    for p in paths:
        for s in raw_strings(p):
            try:
                json.loads(s)
            except ValueError:
                continue
            if s not in seen:
                seen.add(s)
                out.append(s)
    return out


class Target:
    def __init__(self, name):
        self.dir = os.path.join(CORPUS, name)
        os.makedirs(self.dir, exist_ok=True)
        for old in glob.glob(os.path.join(self.dir, "seed-*")):
            os.remove(old)
        self.n = 0

    def add(self, what, data):
        if isinstance(data, str):
            data = data.encode()
        self.n += 1
        name = "seed-%03d-%s" % (self.n, re.sub(r"[^A-Za-z0-9_.-]+", "_", what)[:40])
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)


def fixtures():
    docs = {}
    for p in sorted(glob.glob(os.path.join(ROOT, "api/v1beta1/testdata/*.json"))):
        with open(p, encoding="utf-8") as f:
            docs[os.path.basename(p)[:-5]] = json.load(f)
    return docs


def resource_model():
    t = Target("resource_model")
    for name, doc in fixtures().items():
        t.add(name, b"\0" + json.dumps(doc).encode())
        lst = {"apiVersion": doc["apiVersion"], "kind": doc["kind"] + "List",
               "metadata": {"resourceVersion": "7"}, "items": [doc]}
        t.add(name + "-list", b"\0" + json.dumps(lst).encode())
    t.add("no-kind", b"\x03" + json.dumps({"spec": {"replicas": 3}}).encode())


def yaml_seeds():
    t = Target("yaml")
    for p in sorted(glob.glob(os.path.join(ROOT, "platform/yaml/testdata/*.yaml"))):
        t.add(os.path.basename(p), b"\0" + open(p, "rb").read())
    for s in raw_strings("platform/yaml/yaml_test.cc") + raw_strings("pkg/workflow/podoverlay/podoverlay_test.cc"):
        t.add("test", b"\0" + s.encode())


def podoverlay():
    t = Target("podoverlay")
    overlays = raw_strings("pkg/workflow/podoverlay/podoverlay_test.cc")
    # The refused overlays of the test are plain strings: take the quoted YAML of ExpectRefused calls.
    text = src("pkg/workflow/podoverlay/podoverlay_test.cc")
    for m in re.finditer(r'ExpectRefused\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+),', text):
        parts = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))
        overlays.append(bytes("".join(parts), "utf-8").decode("unicode_escape"))
    for i, s in enumerate(overlays):
        t.add("overlay", bytes([i % 2]) + s.encode())


def smp():
    t = Target("smp")
    docs = json_strings(["platform/smp/smp_test.cc", "platform/smp/merge_patch_test.cc"])
    objects = [d for d in docs if d.lstrip().startswith("{")]
    for i in range(0, len(objects) - 1, 2):
        for op in range(4):
            choice = bytes([(op * 6 + (i // 2) % 6) & 0xff])
            t.add("pair", choice + objects[i].encode() + b"\0" + objects[i + 1].encode() + b"\0" + objects[i].encode())


def quantity():
    t = Target("quantity")
    texts = set()
    for p in ["platform/quantity/quantity_test.cc", "platform/quantity/testing/cases.h"]:
        texts.update(re.findall(r'"([-+0-9.eEinumkKMGTP]{1,40})"', src(p)))
    for q in sorted(texts):
        t.add(q, b"\x01" + q.encode())


def overrides():
    t = Target("overrides")
    rendered = "broker.id=0\n# comment\nlisteners=PLAINTEXT://:9092\nlog.dirs=/mnt/data\n"
    lines = ["num.partitions=3", "--log.dirs", "-Djava.rmi.server.hostname=x", "---Xmx", "key.only",
             "ssl.keystore.location = /x ", "broker.id=7", "=v", "a=b=c"]
    for i in range(9):
        t.add("list%d" % i, bytes([i]) + rendered.encode() + b"\0" + "\n".join(lines[: i + 1]).encode())
    t.add("jvm", b"\0-Xms1g\n-Xmx1g\n-Dfoo=bar\0---Xms\n-Xmx2g")


def template():
    t = Target("template")
    data = {"Enabled": True, "Name": "kafka", "Port": 9092, "Listeners": [{"Name": "internal", "Port": 9071}],
            "TLS": {"Enabled": True, "CA": True, "JksPasswordPath": "/mnt/p"}, "Map": {"a": "1", "b": "2"},
            "Replicas": 3, "Ratio": 0.5, "Empty": "", "Nothing": None}
    count = len(glob.glob(os.path.join(ROOT, "pkg/config/**/*.tmpl"), recursive=True)) + \
        len(glob.glob(os.path.join(ROOT, "pkg/transformers/day2/config/**/*.tmpl"), recursive=True))
    for i in range(count):
        t.add("embedded%d" % i, bytes([i >> 8, i & 0xff]) + json.dumps(data).encode())
    own = [b"{{.Name}}:{{.Port}}", b"{{range $i, $e := .Listeners}}{{$i}}={{$e.Name}}{{else}}none{{end}}",
           b"{{if and .Enabled (not .Empty)}}{{.TLS.CA}}{{else if .Nothing}}x{{end}}",
           b"{{- /* c */ -}}{{with .Map}}{{.a}}{{end}}{{eq .Replicas 3}}{{gt .Ratio 0.1}}{{or .Empty \"d\"}}",
           b"{{$x := .Name}}{{$x}}{{(.TLS).JksPasswordPath | printf \"%s\"}}"]
    for s in own:
        t.add("own", bytes([count >> 8, count & 0xff]) + s + b"\0" + json.dumps(data).encode())


def rest(client, schema_dir, tests):
    """Each body of the tests, paired with the record model whose keys it shares most."""
    records = []
    for p in sorted(glob.glob(os.path.join(ROOT, schema_dir, "*.yaml"))):
        doc = yaml.safe_load(open(p, encoding="utf-8")) or {}
        for name, rec in (doc.get("records") or {}).items():
            fields = rec.get("fields", rec) if isinstance(rec, dict) else rec
            keys = set()
            for f in fields or []:
                if isinstance(f, list) and f:
                    keys.add(str(f[0]))
            records.append((name, keys))
    return records


def rest_seeds(target, schema_dir, tests, order):
    t = Target(target)
    records = dict(rest(target, schema_dir, tests))
    names = [n for n in order if n in records] or list(records)
    bodies = json_strings(tests)
    for body in bodies:
        doc = json.loads(body)
        keys = set(doc) if isinstance(doc, dict) else set()
        best = max(range(len(names)), key=lambda i: len(keys & records[names[i]])) if names else 0
        for ct in (0, 1):
            t.add(names[best] if names else "body", bytes([best >> 8, best & 0xff, ct, 0]) + body.encode())
    # The error mapping (the index past the last model) over the error bodies.
    n = len(names)
    for i, status in enumerate([3, 4, 9, 10]):
        t.add("error", bytes([n >> 8, n & 0xff, 0, status]) + b'{"error_code":40401,"message":"not found"}')
    t.add("error-text", bytes([n >> 8, n & 0xff, 2, 9]) + b"Too Many Requests")


def model_order(header):
    """The records in the order the generated client lists them (models_list.h), else schema order."""
    if header and os.path.exists(header):
        return re.findall(r"operator\(\)<::[\w:]+::(\w+)>", open(header, encoding="utf-8").read())
    return []


def connect():
    t = Target("connect_replies")
    bodies = json_strings(["pkg/connect-rest/connect-api/connect_api_test.cc", "pkg/connect-rest/connect_rest_test.cc"])
    for body in bodies:
        doc = json.loads(body)
        if isinstance(doc, list):
            choice = 6 if doc and isinstance(doc[0], dict) else 5
        elif isinstance(doc, dict) and "tasks" in doc and "connector" in doc:
            choice = 1
        elif isinstance(doc, dict) and "configs" in doc:
            choice = 3
        elif isinstance(doc, dict) and "config" in doc:
            choice = 2
        elif isinstance(doc, dict) and "version" in doc:
            choice = 0
        elif isinstance(doc, dict) and "error_code" in doc:
            choice = 7
        else:
            choice = 4
        t.add("body", bytes([choice, 9]) + body.encode())


def http_response():
    t = Target("http_response")
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"cluster\":\"c1\"}"
    chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\nX-A: 2\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
    import gzip
    body = gzip.compress(b'{"data":[1,2,3]}', mtime=0)
    gz = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    redirect = b"HTTP/1.1 302 Found\r\nLocation: /other?y=2\r\nContent-Length: 0\r\n\r\n"
    redirect307 = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n"
    nophrase = b"HTTP/1.1 404\r\nContent-Length: 9\r\n\r\nnot found"
    big = b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 2000
    token = b'{"access_token":"abc","token_type":"bearer","expires_in":3600,"scope":"a b"}'
    tok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(token) + token
    form = b"access_token=abc&token_type=bearer&expires_in=60"
    tokform = b"HTTP/1.1 200 OK\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(form) + form
    denied = b'HTTP/1.1 401 Unauthorized\r\nContent-Length: 26\r\n\r\n{"error":"invalid_client"}'
    for i, r in enumerate([ok, chunked, gz, redirect, redirect307, nophrase, big]):
        for c in (0, 1, 2, 3):
            t.add("response%d" % i, bytes([c | (0x80 if i == 2 else 0)]) + r)
    for r in (tok, tokform, denied):
        t.add("token", b"\x04" + r)


def admission():
    t = Target("admission")
    docs = fixtures()
    user = "system:serviceaccount:operator:ostrel-operator"

    def review(kind, op, name="x", obj=None, old=None, group="platform.ostrel.example", username="admin",
               sub="", dry=False):
        rq = {"uid": "u-1", "kind": {"group": group, "version": "v1" if group != "platform.ostrel.example"
                                     else "v1beta1", "kind": kind},
              "resource": {"group": group, "version": "v1", "resource": kind.lower() + "s"},
              "subResource": sub, "name": name, "namespace": "ops", "operation": op,
              "userInfo": {"username": username, "uid": "1", "groups": ["system:authenticated"],
                           "extra": {"k": ["v"]}},
              "dryRun": dry}
        if obj is not None:
            rq["object"] = obj
        if old is not None:
            rq["oldObject"] = old
        return json.dumps({"apiVersion": "admission.k8s.io/v1", "kind": "AdmissionReview", "request": rq})

    for name, doc in docs.items():
        kind = doc["kind"]
        obj = json.loads(json.dumps(doc))
        obj["metadata"]["name"], obj["metadata"]["namespace"] = "x", "ops"
        new = json.loads(json.dumps(obj))
        if isinstance(new.get("spec"), dict):
            new["spec"]["replicas"] = 2
        for op in ("DELETE", "UPDATE"):
            t.add(kind + "-" + op, review(kind, op, obj=new if op == "UPDATE" else None, old=obj))
        t.add(kind + "-operator", review(kind, "UPDATE", obj=new, old=obj, username=user))
    for op in ("DELETE", "CREATE"):
        t.add("pod-" + op, review("Pod", op, name="x-0", group=""))
        t.add("pod1-" + op, review("Pod", op, name="x-1", group="", dry=True))
    t.add("eviction", review("Eviction", "CREATE", name="x-1", group="policy", sub="eviction",
                             obj={"apiVersion": "policy/v1", "kind": "Eviction", "metadata": {"name": "x-1"}}))
    t.add("statefulset", review("StatefulSet", "DELETE", group="apps"))
    for s in raw_strings("platform/ctrl/admission_test.cc"):
        t.add("decoder", s)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, input=stdin).stdout


def pki():
    with tempfile.TemporaryDirectory() as d:
        p = lambda n: os.path.join(d, n)  # noqa: E731
        openssl("genrsa", "-traditional", "-out", p("ca.key"), "1024")
        openssl("req", "-x509", "-new", "-key", p("ca.key"), "-subj", "/CN=fuzz-ca/O=ostrel", "-days", "3650",
                "-addext", "basicConstraints=critical,CA:TRUE", "-out", p("ca.crt"))
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("leaf.key"))
        openssl("req", "-new", "-key", p("leaf.key"), "-subj", "/CN=kafka.ops.svc", "-addext",
                "subjectAltName=DNS:kafka.ops.svc,DNS:*.kafka.ops.svc.cluster.local", "-out", p("leaf.csr"))
        openssl("x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-set_serial", "7",
                "-days", "365", "-copy_extensions", "copy", "-out", p("leaf.crt"))
        openssl("genpkey", "-algorithm", "ed25519", "-out", p("ed.key"))
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", p("leaf.key"), "-out", p("leaf8.key"))
        r = lambda n: open(p(n), "rb").read()  # noqa: E731
        chain = r("leaf.crt") + r("ca.crt")
        pw = "pass:mystorepassword"
        openssl("pkcs12", "-export", "-inkey", p("leaf.key"), "-in", p("leaf.crt"), "-certfile", p("ca.crt"),
                "-passout", pw, "-out", p("aes.p12"))
        openssl("pkcs12", "-export", "-inkey", p("leaf.key"), "-in", p("leaf.crt"), "-certfile", p("ca.crt"),
                "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1", "-iter", "2048",
                "-passout", pw, "-out", p("3des.p12"))
        openssl("pkcs12", "-export", "-nokeys", "-in", p("ca.crt"), "-passout", pw, "-out", p("trust.p12"))
        stores = [("aes", r("aes.p12")), ("3des", r("3des.p12")), ("trust", r("trust.p12"))]
        try:
            openssl("pkcs12", "-export", "-legacy", "-inkey", p("leaf.key"), "-in", p("leaf.crt"), "-passout", pw,
                    "-out", p("rc2.p12"))
            stores.append(("rc2", r("rc2.p12")))
        except subprocess.CalledProcessError:
            pass

        t = Target("pem")
        texts = [("ca", r("ca.crt")), ("chain", chain), ("rsa-key", r("ca.key")), ("ec-key", r("leaf.key")),
                 ("pkcs8", r("leaf8.key")), ("ed25519", r("ed.key")), ("csr", r("leaf.csr")),
                 ("mixed", b"text before\n" + r("ca.key") + b"between\n" + chain + b"after")]
        golden = os.path.join(ROOT, "pkg/pki/testdata")
        for g in sorted(os.listdir(golden)):
            texts.append((g, open(os.path.join(golden, g), "rb").read()))
        for what, text in texts:
            for c in range(5):
                t.add(what, bytes([c]) + text)

        t = Target("pkcs12")
        for what, store in stores:
            for c in range(4):
                t.add(what, bytes([c]) + store)
            t.add(what + "-own-password", bytes([12]) + b"mystorepassword\0" + store)

        t = Target("ca_pair")
        ca_pair = r("ca.key") + b"\0" + r("ca.crt") + b"\0" + b"365\0" + b"kafka.example.com, ,*.ops.svc"
        leaf = r("leaf.key") + b"\0" + chain + b"\0" + r("ca.crt") + b"\0"
        for c in (0, 1, 2, 0x80, 0x81):
            t.add("ca-secret", bytes([c]) + ca_pair)
        for c in (3, 4, 0x84):
            t.add("key-pair", bytes([c]) + leaf)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "asan")
    resource_model()
    yaml_seeds()
    podoverlay()
    smp()
    quantity()
    overrides()
    template()
    for target, pkg in (("kafkarestv3_replies", "kafkarestv3"), ("tollanv1_replies", "tollanv1"),
                        ("lexicor_replies", "lexicor")):
        order = model_order(os.path.join(build, "pkg/restapi", pkg, "models_list.h"))
        if not order:
            print("seeds: %s/pkg/restapi/%s/models_list.h is not generated yet (build the client); %s skipped"
                  % (build, pkg, target), file=sys.stderr)
            continue
        tests = [os.path.relpath(f, ROOT) for f in glob.glob(os.path.join(ROOT, "pkg/restapi", pkg, "*_test.cc"))]
        tests += [os.path.relpath(f, ROOT) for f in glob.glob(os.path.join(ROOT, "pkg/kafka-rest/*_test.cc"))
                  if pkg != "lexicor"]
        tests += [os.path.relpath(f, ROOT) for f in glob.glob(os.path.join(ROOT, "pkg/lexicor-client/*_test.cc"))
                  if pkg == "lexicor"]
        rest_seeds(target, os.path.join("pkg/restapi", pkg, "schema"), sorted(tests), order)
    connect()
    http_response()
    admission()
    pki()


if __name__ == "__main__":
    main()
