#!/usr/bin/env python3
"""A small OAuth 2.0 token endpoint for the tests, on 127.0.0.1.

  python3 test/peers/oidc/token_endpoint.py --key KEY.pem --port-file FILE \
      [--port N] [--client-id ID --client-secret-file FILE] [--subject SUB] \
      [--lifetime SECONDS] [--kid KID] [--pid-file FILE]

It signs RS256 JSON Web Tokens with the RSA key in KEY.pem (made, mode
0600, when the file does not exist) and serves:
  GET  /jwks      the key's public half as a JWKS document (kid, RS256)
  POST /token     the client-credentials grant: HTTP Basic authentication
                  with the client id and secret (when given; a mismatch is
                  401 invalid_client), grant_type=client_credentials; answers
                  {"access_token", "token_type", "expires_in"} with a token
                  whose claims are sub, iat, exp, scope (when asked for)
  POST /control   {"modes": [...]}: the answers of the next token requests,
                  in order, then "ok" again; a mode is "ok", "429", "401",
                  "500", "nonjson" (200, text/plain), "json-charset" (200,
                  application/json; charset=utf-8), "badtoken" (a token with
                  one '.'), "foreign" (a token signed with another key),
                  "expired" (exp in the past), "farexp" (exp 1e300) or "huge"
                  (a body of 501 MiB)
  GET  /requests  every token request seen: path, headers, form body
                  (decoded), arrival time (seconds, monotonic)
  DELETE /requests  forgets them

The chosen port is written to FILE once the socket listens. The client
secret is read from a file so that it stays off command lines.
"""
import argparse
import base64
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint_b64url(n):
    return b64url(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def load_or_make_key(path):
    if os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    os.replace(path + ".tmp", path)
    return key


class State:
    def __init__(self, args):
        self.key = load_or_make_key(args.key)
        self._foreign_key = None
        self.kid = args.kid
        self.client_id = args.client_id
        self.client_secret = None
        if args.client_secret_file:
            with open(args.client_secret_file) as f:
                self.client_secret = f.read().strip()
        self.subject = args.subject
        self.lifetime = args.lifetime
        self.lock = threading.Lock()
        self.modes = []
        self.requests = []

    def foreign_key(self):
        """Another key, made for the first "foreign" token: a start makes no key but its own."""
        with self.lock:
            if self._foreign_key is None:
                self._foreign_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            return self._foreign_key

    def jwt(self, scope, key=None, exp_offset=None, exp=None):
        now = int(time.time())
        header = {"alg": "RS256", "typ": "JWT", "kid": self.kid}
        claims = {"sub": self.subject, "iat": now,
                  "exp": exp if exp is not None else now + (self.lifetime if exp_offset is None else exp_offset)}
        if scope:
            claims["scope"] = scope
        signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                         b64url(json.dumps(claims, separators=(",", ":")).encode()))
        sig = (key or self.key).sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
        return signing_input + "." + b64url(sig)

    def jwks(self):
        pub = self.key.public_key().public_numbers()
        return {"keys": [{"kty": "RSA", "use": "sig", "alg": "RS256", "kid": self.kid,
                          "n": uint_b64url(pub.n), "e": uint_b64url(pub.e)}]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ostrel-token-endpoint"

    def log_message(self, fmt, *args):  # quiet: the tests read /requests
        pass

    def reply(self, code, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def do_GET(self):
        st = self.server.state
        if self.path == "/jwks":
            self.reply(200, json.dumps(st.jwks()))
        elif self.path == "/requests":
            with st.lock:
                self.reply(200, json.dumps(st.requests))
        else:
            self.reply(404, json.dumps({"error": "not_found"}))

    def do_DELETE(self):
        st = self.server.state
        if self.path == "/requests":
            with st.lock:
                st.requests = []
            self.reply(200, "{}")
        else:
            self.reply(404, json.dumps({"error": "not_found"}))

    def do_POST(self):
        st = self.server.state
        raw = self.body()
        if self.path == "/control":
            modes = json.loads(raw or b"{}").get("modes", [])
            with st.lock:
                st.modes = list(modes)
            self.reply(200, "{}")
            return
        if self.path != "/token":
            self.reply(404, json.dumps({"error": "not_found"}))
            return
        form = urllib.parse.parse_qs(raw.decode("latin-1"), keep_blank_values=True)
        with st.lock:
            st.requests.append({"path": self.path, "time": time.monotonic(),
                                "headers": {k: v for k, v in self.headers.items()},
                                "body": raw.decode("latin-1"),
                                "form": {k: v for k, v in form.items()}})
            mode = st.modes.pop(0) if st.modes else "ok"
        if st.client_id is not None:
            want = "Basic " + base64.b64encode(
                ("%s:%s" % (st.client_id, st.client_secret or "")).encode()).decode()
            if self.headers.get("Authorization") != want:
                self.reply(401, json.dumps({"error": "invalid_client"}))
                return
        if form.get("grant_type") != ["client_credentials"]:
            self.reply(400, json.dumps({"error": "unsupported_grant_type"}))
            return
        scope = form.get("scope", [""])[0]
        if mode in ("429", "500"):
            self.reply(int(mode), json.dumps({"error": "slow_down"}))
        elif mode == "401":
            self.reply(401, json.dumps({"error": "invalid_client", "error_description": "refused by the test"}))
        elif mode == "nonjson":
            self.reply(200, "this is not json", "text/plain")
        elif mode == "huge":
            size = 501 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b" " * (1 << 20)
            try:
                for _ in range(501):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        else:
            if mode == "badtoken":
                token = "only.onedot"
            elif mode == "foreign":
                token = st.jwt(scope, key=st.foreign_key())
            elif mode == "expired":
                token = st.jwt(scope, exp_offset=-600)
            elif mode == "farexp":
                token = st.jwt(scope, exp=1e300)
            else:
                token = st.jwt(scope)
            ctype = "application/json; charset=utf-8" if mode == "json-charset" else "application/json"
            self.reply(200, json.dumps({"access_token": token, "token_type": "Bearer",
                                        "expires_in": st.lifetime}), ctype)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--pid-file")
    ap.add_argument("--kid", default="ostrel-test-key")
    ap.add_argument("--client-id")
    ap.add_argument("--client-secret-file")
    ap.add_argument("--subject", default="ostrel-oidc-client")
    ap.add_argument("--lifetime", type=int, default=3600)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args)
    if args.pid_file:
        with open(args.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
