#!/usr/bin/env python3
"""The runner behind scripts/bench-producer.sh and scripts/bench-consumer.sh
(not a timed test): our client programs (ravlin/bench/producer_perf.cc,
consumer_perf.cc) beside Kafka's ProducerPerformance and ConsumerPerformance
in one run on one broker, each client process timed whole from outside
(start-up included: the JVM's for Java), pinned to the client cores.

Per row: a warm-up run of each client (not counted), then RUNS rounds of
(ours, Java's, two of ours together); every figure is the median of its
runs. The pair of ours says whether the broker was the limit: when the
pair's total records/s is under 1.5 times one client's, it was, and the
records/s ratio of that row does not count (the processor time does).
Uncompressed producer rows also measure what the broker takes on one
connection: a replay of one prebuilt Produce request (one partition's batch
of batch.size bytes, acks=all, five in flight, the partitions in turn) by a
client that does nothing else, the ceiling of any client that sends one
partition per request over one connection (CEILING=0 leaves it out).

  bench_clients.py producer|consumer   (settings from the environment, below)

Environment: BOOTSTRAP, CLASSPATH (Kafka's jars), JAVA, CLIENT_CPUS,
BROKER_CPUS, PERF (our program), RUNS (3), WARMUP (1, runs of each client
before the counted ones), PAIR (1: the two-of-ours check), OUT (a file that
receives the Markdown table). Producer: RECORDS (20000000 records of 100
bytes), RECORDS_1K (4000000 of 1 KiB), RECORDS_TXN (2000000), TXN_MS (100),
ROWS (comma list of none, lz4, zstd, 1k-none, 1k-lz4, 1k-zstd, idempotent,
txn; "all"; default none). Consumer: RECORDS (20000000), SIZE (100), CODEC
(none: how the topic is filled), SIMPLE (0; 1 adds our simple consumer)."""
import os
import re
import struct
import statistics
import subprocess
import sys
import tempfile
import threading
import time

E = os.environ
BOOTSTRAP = E["BOOTSTRAP"]
CLASSPATH = E["CLASSPATH"]
JAVA = E.get("JAVA", "java")
CLIENT_CPUS = E["CLIENT_CPUS"]
BROKER_CPUS = E.get("BROKER_CPUS", "")
PERF = E["PERF"]
RUNS = int(E.get("RUNS", "3"))
WARMUP = int(E.get("WARMUP", "1"))
PAIR = E.get("PAIR", "1") != "0"
CEILING = E.get("CEILING", "1") != "0"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Run:
    """One pinned process: its output, wall seconds and user+system CPU."""

    def __init__(self, argv):
        self.argv = argv
        self.out = tempfile.TemporaryFile(mode="w+")
        self.t0 = time.monotonic()
        self.p = subprocess.Popen(["taskset", "-c", CLIENT_CPUS] + argv, stdout=self.out,
                                  stderr=subprocess.STDOUT)
        self.done = threading.Event()
        threading.Thread(target=self._wait, daemon=True).start()

    def _wait(self):
        _, status, ru = os.wait4(self.p.pid, 0)
        self.wall = time.monotonic() - self.t0
        self.cpu = ru.ru_utime + ru.ru_stime
        self.rc = os.waitstatus_to_exitcode(status)
        self.p.returncode = self.rc
        self.done.set()

    def finish(self):
        self.done.wait()
        self.out.seek(0)
        self.text = self.out.read()
        if self.rc != 0:
            sys.exit(f"{self.argv[0]} failed (exit {self.rc}):\n{self.text}")
        return self


def kv(text, key):
    m = re.search(rf"\b{key}=([-0-9.]+)", text)
    return float(m.group(1)) if m else None


topic_seq = 0


def topic_cmd(*args):
    subprocess.run([JAVA, "-Xmx256m", "-cp", CLASSPATH, "org.apache.kafka.tools.TopicCommand",
                    "--bootstrap-server", BOOTSTRAP] + list(args), check=True, stdout=subprocess.DEVNULL)


def new_topic(prefix):
    global topic_seq
    topic_seq += 1
    t = f"{prefix}-{os.getpid()}-{topic_seq}"
    topic_cmd("--create", "--topic", t, "--partitions", "3", "--replication-factor", "1",
              "--config", "retention.bytes=1073741824")
    return t


def drop_topic(t):
    subprocess.run([JAVA, "-Xmx256m", "-cp", CLASSPATH, "org.apache.kafka.tools.TopicCommand",
                    "--bootstrap-server", BOOTSTRAP, "--delete", "--topic", t],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt_rate(r):
    return f"{r / 1e6:.2f} M records/s"


def pair_verdict(single, pairs):
    """(pair total, ratio to one, broker the limit)."""
    total = med(pairs)
    if total is None:
        return None, None, None
    return total, total / single, total < 1.5 * single


# --------------------------------------------------------------------------
# One connection's ceiling

CRC32C_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    CRC32C_TABLE.append(_c)


def crc32c(data):
    c = 0xFFFFFFFF
    t = CRC32C_TABLE
    for x in data:
        c = t[(c ^ x) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def varint(v):
    zz = (v << 1) ^ (v >> 63)
    out = bytearray()
    while zz >= 0x80:
        out.append((zz & 0x7F) | 0x80)
        zz >>= 7
    out.append(zz)
    return bytes(out)


CEILING_SCRIPT = r"""
import collections, socket, struct, sys, time
host, port, topic, seconds, inflight, parts = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
batch, n = sys.stdin.buffer.read(), int(sys.argv[7])
def request(corr, partition):
    body = struct.pack(">hhi", -1, -1, 30000) + struct.pack(">ih", 1, len(topic)) + topic
    body += struct.pack(">iii", 1, partition, len(batch)) + batch
    msg = struct.pack(">hhih", 0, 3, corr, 4) + b"ceil" + body
    return struct.pack(">i", len(msg)) + msg
s = socket.create_connection((host, port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = bytearray()
def response():
    global buf
    while True:
        if len(buf) >= 4:
            l = struct.unpack(">i", buf[:4])[0]
            if len(buf) >= 4 + l:
                r = bytes(buf[4:4 + l]); del buf[:4 + l]; return r
        d = s.recv(1 << 20)
        if not d: sys.exit("connection closed")
        buf += d
corr, out, done = 0, collections.deque(), 0
t0 = time.monotonic()
while True:
    if time.monotonic() - t0 < seconds:
        while len(out) < inflight:
            corr += 1; s.sendall(request(corr, corr % parts)); out.append(corr)
    if not out: break
    r = response()
    err = struct.unpack(">h", r[4 + 4 + 2 + len(topic) + 8: 4 + 4 + 2 + len(topic) + 10])[0]
    if err: sys.exit("produce error %d" % err)
    out.popleft(); done += 1
print("ceiling records_per_s=%.0f" % (done * n / (time.monotonic() - t0)))
"""


def ceiling(topic, size, seconds=8):
    """Records/s of one connection replaying a prebuilt batch of batch.size bytes."""
    value = b"A" * size
    recs, n = bytearray(), 0
    while True:
        body = b"\x00" + varint(0) + varint(n) + varint(-1) + varint(size) + value + varint(0)
        rec = varint(len(body)) + body
        if 61 + len(recs) + len(rec) > 262144:
            break
        recs += rec
        n += 1
    ts = int(time.time() * 1000)
    after_crc = struct.pack(">hiqqqhii", 0, n - 1, ts, ts, -1, -1, -1, n) + bytes(recs)
    batch = struct.pack(">qiibI", 0, 9 + len(after_crc), -1, 2, crc32c(after_crc)) + after_crc
    host, port = BOOTSTRAP.split(",")[0].rsplit(":", 1)
    p = subprocess.run(["taskset", "-c", CLIENT_CPUS, sys.executable, "-c", CEILING_SCRIPT, host, port, topic,
                        str(seconds), "5", "3", str(n)], input=batch, capture_output=True)
    if p.returncode != 0:
        sys.exit(f"the ceiling replay failed: {p.stderr.decode()}")
    return kv(p.stdout.decode(), "records_per_s")


# --------------------------------------------------------------------------
# Producer

PRODUCER_ROWS = {
    # name: (label, size, records key, codec, idempotence, txn)
    "none": ("100 B, none", 100, "RECORDS", "none", False, False),
    "lz4": ("100 B, lz4", 100, "RECORDS", "lz4", False, False),
    "zstd": ("100 B, zstd", 100, "RECORDS", "zstd", False, False),
    "1k-none": ("1 KiB, none", 1024, "RECORDS_1K", "none", False, False),
    "1k-lz4": ("1 KiB, lz4", 1024, "RECORDS_1K", "lz4", False, False),
    "1k-zstd": ("1 KiB, zstd", 1024, "RECORDS_1K", "zstd", False, False),
    "idempotent": ("100 B, none, idempotent", 100, "RECORDS", "none", True, False),
    "txn": ("100 B, none, transactions", 100, "RECORDS_TXN", "none", True, True),
}
RECORDS_DEFAULT = {"RECORDS": 20000000, "RECORDS_1K": 4000000, "RECORDS_TXN": 2000000}


def ours_produce(topic, size, n, codec, idemp, txn):
    argv = [PERF, "--bootstrap", BOOTSTRAP, "--topic", topic, "--records", str(n), "--size", str(size),
            "--set", "acks=all", "--set", "linger.ms=5", "--set", "batch.size=262144",
            "--set", "batch.num.messages=1000000", "--set", "max.in.flight=5",
            "--set", f"compression.codec={codec}", "--set", f"enable.idempotence={'true' if idemp else 'false'}"]
    if txn:
        argv += ["--set", f"transactional.id={topic}-ours", "--transaction-duration-ms", E.get("TXN_MS", "100")]
    return Run(argv)


def java_produce(topic, size, n, codec, idemp, txn):
    argv = [JAVA, "-Xmx512m", "-cp", CLASSPATH, "org.apache.kafka.tools.ProducerPerformance", "--topic", topic,
            "--num-records", str(n), "--record-size", str(size), "--throughput", "-1"]
    if txn:
        argv += ["--transactional-id", f"{topic}-java", "--transaction-duration-ms", E.get("TXN_MS", "100")]
    argv += ["--producer-props", f"bootstrap.servers={BOOTSTRAP}", "acks=all", "linger.ms=5", "batch.size=262144",
             "max.in.flight.requests.per.connection=5", f"compression.type={codec}",
             f"enable.idempotence={'true' if idemp else 'false'}"]
    return Run(argv)


def producer_figures(run, n, size, java):
    f = {"wall": run.wall, "cpu": run.cpu, "rate": n / run.wall, "mbs": n * size / run.wall / 1048576,
         "cpu_us": run.cpu * 1e6 / n}
    if java:
        lines = [l for l in run.text.splitlines() if " records sent, " in l]
        m = re.search(r"([0-9.]+) records/sec", lines[-1]) if lines else None
        f["own"] = float(m.group(1)) if m else None
    else:
        f["produce_ns"] = kv(run.text, "produce_ns_per_record")
        f["threads"] = run.text.split("threads:", 1)[1].strip() if "threads:" in run.text else ""
        if kv(run.text, "errors"):
            sys.exit(f"our producer reported delivery errors:\n{run.text}")
    return f


def producer_row(key):
    label, size, rkey, codec, idemp, txn = PRODUCER_ROWS[key]
    n = int(E.get(rkey, RECORDS_DEFAULT[rkey]))
    load0 = load()

    def one(maker, java):
        t = new_topic("bench")
        f = producer_figures(maker(t, size, n, codec, idemp, txn).finish(), n, size, java)
        drop_topic(t)
        return f

    def pair():
        ts = [new_topic("bench"), new_topic("bench")]
        runs = [ours_produce(t, size, n, codec, idemp, txn) for t in ts]
        total = sum(n / r.finish().wall for r in runs)
        for t in ts:
            drop_topic(t)
        return total

    for _ in range(WARMUP):
        one(ours_produce, False)
        one(java_produce, True)
    ours, java, pairs, ceilings = [], [], [], []
    for i in range(RUNS):
        ours.append(one(ours_produce, False))
        java.append(one(java_produce, True))
        if PAIR:
            pairs.append(pair())
        if CEILING and codec == "none" and not txn and not idemp:
            t = new_topic("bench")
            ceilings.append(ceiling(t, size))
            drop_topic(t)
        print(f"  [{label}] round {i + 1}: ours {fmt_rate(ours[-1]['rate'])} {ours[-1]['cpu_us']:.3f} us/rec "
              f"(produce call {ours[-1]['produce_ns']:.0f} ns; threads:{' ' + ours[-1]['threads'] if ours[-1]['threads'] else ''}), "
              f"java {fmt_rate(java[-1]['rate'])} {java[-1]['cpu_us']:.3f} us/rec"
              + (f", pair {fmt_rate(pairs[-1])}" if PAIR else "")
              + (f", one connection's ceiling {fmt_rate(ceilings[-1])}" if ceilings else ""), flush=True)
    o = {k: med([r[k] for r in ours]) for k in ("wall", "cpu", "rate", "mbs", "cpu_us", "produce_ns")}
    j = {k: med([r[k] for r in java]) for k in ("wall", "cpu", "rate", "mbs", "cpu_us", "own")}
    return dict(label=label, n=n, size=size, o=o, j=j, pairs=pairs, ceiling=med(ceilings), load=(load0, load()))


def report(rows, kind):
    out = []
    for r in rows:
        o, j = r["o"], r["j"]
        rate_ratio = o["rate"] / j["rate"]
        cpu_ratio = o["cpu_us"] / j["cpu_us"]
        total, pr, limit = pair_verdict(o["rate"], r["pairs"])
        print(f"{r['label']} ({r['n']} records of {r['size']} bytes; load {r['load'][0]} before, {r['load'][1]} after)")
        extra = f", produce call {o['produce_ns']:.0f} ns/record on the calling thread" if kind == "producer" else ""
        print(f"  ours: wall {o['wall']:.2f} s ({fmt_rate(o['rate'])}, {o['mbs']:.1f} MB/s), "
              f"cpu {o['cpu']:.2f} s ({o['cpu_us']:.3f} us/record){extra}")
        own = (f"; its own rate {fmt_rate(j['own'])}" if j.get("own") else "") + \
              (f", after its rebalance {fmt_rate(j['fetch_own'])}" if j.get("fetch_own") else "")
        print(f"  java: wall {j['wall']:.2f} s ({fmt_rate(j['rate'])}, {j['mbs']:.1f} MB/s), "
              f"cpu {j['cpu']:.2f} s ({j['cpu_us']:.3f} us/record){own}")
        verdict = ""
        if total is not None:
            verdict = (f"  two of ours together: {fmt_rate(total)} = {pr:.2f} x one: "
                       + ("the broker was the limit (the records/s ratio does not count)" if limit
                          else "the broker was not the limit"))
        print(f"  ratio: {rate_ratio:.2f}x records/s, {cpu_ratio:.2f} of Java's processor time per record")
        if verdict:
            print(verdict)
        if r.get("ceiling"):
            c = r["ceiling"]
            print(f"  one connection's ceiling (a prebuilt request replayed): {fmt_rate(c)}: ours (the whole "
                  f"process) at {o['rate'] / c:.2f} of it; twice Java's records/s would be {2 * j['rate'] / c:.2f} of it")
        pair_cell = "-" if total is None else f"{total / 1e6:.2f} M ({pr:.2f}x): " + ("yes" if limit else "no")
        if kind == "producer":
            pair_cell += f" | {r['ceiling'] / 1e6:.2f} M" if r.get("ceiling") else " | -"
        prod_cell = f" | {o['produce_ns']:.0f}" if kind == "producer" else ""
        own_cell = f"; own {j['own'] / 1e6:.2f} M/s" if j.get("own") else ""
        out.append(f"| {r['label']} | {r['n']:,} | {o['wall']:.2f} s ({o['rate'] / 1e6:.2f} M/s) | "
                   f"{j['wall']:.2f} s ({j['rate'] / 1e6:.2f} M/s{own_cell}) | "
                   f"{rate_ratio:.2f}x | {o['cpu']:.2f} s ({o['cpu_us']:.3f} µs) | {j['cpu']:.2f} s ({j['cpu_us']:.3f} µs) | "
                   f"{cpu_ratio:.2f}{prod_cell} | {pair_cell} | {r['load'][0].split()[0]} / {r['load'][1].split()[0]} |")
    head = ("| Row | Records | Ours: wall (records/s) | Java: wall (records/s; its own rate) | records/s ratio | "
            "Ours: CPU (per record) | Java: CPU (per record) | CPU ratio"
            + (" | produce call, ns/record" if kind == "producer" else "")
            + " | two of ours (x one): broker the limit"
            + (" | one connection's ceiling, records/s" if kind == "producer" else "")
            + " | load (1 min) before / after |")
    sep = "|" + "---|" * (head.count("|") - 1)
    table = "\n".join([head, sep] + out)
    print()
    print(table)
    if E.get("OUT"):
        with open(E["OUT"], "w") as f:
            f.write(table + "\n")


def producer():
    keys = E.get("ROWS", "none")
    keys = list(PRODUCER_ROWS) if keys == "all" else keys.split(",")
    for k in keys:
        if k not in PRODUCER_ROWS:
            sys.exit(f"unknown row {k}: one of {', '.join(PRODUCER_ROWS)}")
    print(f"cores: {os.cpu_count()} (broker on {BROKER_CPUS}, clients on {CLIENT_CPUS}); load: {load()}")
    print(f"rounds: {WARMUP} warm-up, {RUNS} counted (ours, Java's" + (", two of ours together)" if PAIR else ")"))
    report([producer_row(k) for k in keys], "producer")
    print(f"load after: {load()}")


# --------------------------------------------------------------------------
# Consumer

group_seq = 0


def next_group(who):
    global group_seq
    group_seq += 1
    return f"bench-{who}-{os.getpid()}-{group_seq}"


def ours_consume(topic, n, simple=False):
    argv = [PERF, "--bootstrap", BOOTSTRAP, "--topic", topic, "--records", str(n)]
    argv += ["--partitions", "3"] if simple else ["--group", next_group("ravlin")]
    return Run(argv)


def java_consume(topic, n):
    return Run([JAVA, "-Xmx512m", "-cp", CLASSPATH, "org.apache.kafka.tools.ConsumerPerformance",
                "--bootstrap-server", BOOTSTRAP, "--topic", topic, "--num-records", str(n),
                "--group", next_group("java"), "--timeout", "30000",
                "--command-property", "auto.offset.reset=earliest"])


def consumer_figures(run, n, size, java):
    f = {"wall": run.wall, "cpu": run.cpu, "rate": n / run.wall, "mbs": n * size / run.wall / 1048576,
         "cpu_us": run.cpu * 1e6 / n}
    if java:
        # start.time, end.time, data.consumed.in.MB, MB.sec, data.consumed.in.nMsg, nMsg.sec,
        # rebalance.time.ms, fetch.time.ms, fetch.MB.sec, fetch.nMsg.sec
        rows = [l.split(", ") for l in run.text.splitlines() if re.match(r"^\d{4}-", l)]
        if not rows or int(rows[-1][4]) < n:
            sys.exit(f"ConsumerPerformance read fewer than {n} records:\n{run.text}")
        f["own"] = float(rows[-1][5])
        f["fetch_own"] = float(rows[-1][9])
    else:
        if kv(run.text, "records") != n:
            sys.exit(f"our consumer read fewer than {n} records:\n{run.text}")
        f["threads"] = run.text.split("threads:", 1)[1].strip() if "threads:" in run.text else ""
    return f


def consumer():
    n = int(E.get("RECORDS", "20000000"))
    size = int(E.get("SIZE", "100"))
    codec = E.get("CODEC", "none")
    print(f"cores: {os.cpu_count()} (broker on {BROKER_CPUS}, clients on {CLIENT_CPUS}); load: {load()}")
    topic = new_topic("bench-consume")
    fill = Run([E.get("PRODUCER_PERF", PERF.replace("consumer_perf", "producer_perf")), "--bootstrap", BOOTSTRAP,
                "--topic", topic, "--records", str(n), "--size", str(size), "--set", "acks=all",
                "--set", "linger.ms=5", "--set", "batch.size=262144", "--set", "batch.num.messages=1000000",
                "--set", f"compression.codec={codec}"]).finish()
    print(f"topic filled: {n} records of {size} bytes in 3 partitions (compression {codec}) in {fill.wall:.1f} s")
    print(f"rounds: {WARMUP} warm-up, {RUNS} counted (ours, Java's" + (", two of ours together)" if PAIR else ")"))
    load0 = load()
    for _ in range(WARMUP):
        consumer_figures(ours_consume(topic, n).finish(), n, size, False)
        consumer_figures(java_consume(topic, n).finish(), n, size, True)
    ours, java, pairs, simple = [], [], [], []
    for i in range(RUNS):
        ours.append(consumer_figures(ours_consume(topic, n).finish(), n, size, False))
        java.append(consumer_figures(java_consume(topic, n).finish(), n, size, True))
        if PAIR:
            runs = [ours_consume(topic, n), ours_consume(topic, n)]
            pairs.append(sum(consumer_figures(r.finish(), n, size, False)["rate"] for r in runs))
        if E.get("SIMPLE", "0") != "0":
            simple.append(consumer_figures(ours_consume(topic, n, True).finish(), n, size, False))
        print(f"  round {i + 1}: ours {fmt_rate(ours[-1]['rate'])} {ours[-1]['cpu_us']:.3f} us/rec "
              f"(threads: {ours[-1]['threads']}), java {fmt_rate(java[-1]['rate'])} {java[-1]['cpu_us']:.3f} us/rec"
              + (f", pair {fmt_rate(pairs[-1])}" if PAIR else ""), flush=True)
    o = {k: med([r[k] for r in ours]) for k in ("wall", "cpu", "rate", "mbs", "cpu_us")}
    j = {k: med([r[k] for r in java]) for k in ("wall", "cpu", "rate", "mbs", "cpu_us", "own", "fetch_own")}
    rows = [dict(label=f"group consumer, {size} B, {codec}, from the start", n=n, size=size, o=o, j=j, pairs=pairs,
                 load=(load0, load()))]
    report(rows, "consumer")
    if simple:
        s = {k: med([r[k] for r in simple]) for k in ("wall", "cpu", "rate", "mbs", "cpu_us")}
        print(f"ours, simple consumer (3 partitions from the start, one queue): wall {s['wall']:.2f} s "
              f"({fmt_rate(s['rate'])}), cpu {s['cpu']:.2f} s ({s['cpu_us']:.3f} us/record)")
    drop_topic(topic)
    print(f"load after: {load()}")


if __name__ == "__main__":
    {"producer": producer, "consumer": consumer}[sys.argv[1]]()
