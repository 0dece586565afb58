# node_probe.py PORT ID...: exits 0 when the Kafka broker on 127.0.0.1:PORT
# answers ApiVersions with no error and lists every node ID among its live
# brokers in a Metadata answer (v4, no topic); used by start.sh and its test.
import socket, struct, sys

def ask(s, api, version, corr, payload):
    client = b"ostrel-probe"
    body = struct.pack(">hhih", api, version, corr, len(client)) + client + payload
    s.sendall(struct.pack(">i", len(body)) + body)
    data = b""
    while len(data) < 4 or len(data) < 4 + struct.unpack(">i", data[:4])[0]:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(1)
        data += chunk
    if struct.unpack(">i", data[4:8])[0] != corr:
        sys.exit(1)
    return data[8:]

try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
    if struct.unpack(">h", ask(s, 18, 0, 1, b"")[:2])[0] != 0:
        sys.exit(1)
    wanted = {int(n) for n in sys.argv[2:]}
    if wanted:
        # Metadata v4 for no topic: throttle time, then the live brokers.
        d = ask(s, 3, 4, 2, struct.pack(">ib", 0, 0))
        count, off, live = struct.unpack(">i", d[4:8])[0], 8, set()
        for _ in range(count):
            node, host = struct.unpack(">ih", d[off:off + 6])
            off += 6 + host
            rack = struct.unpack(">h", d[off + 4:off + 6])[0]
            off += 6 + max(rack, 0)
            live.add(node)
        sys.exit(0 if wanted <= live else 1)
except Exception:
    sys.exit(1)
