#!/usr/bin/env bash
# Smoke test of the Azure Blob peer: Shared Key signed requests create a
# container, put a block blob and get it back unchanged, and a request signed
# with another key is refused with 403 and stores nothing.
set -euo pipefail
PEERS_DIR=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
ENV_FILE=$PEERS_DIR/azurite.env
[[ -f $ENV_FILE ]] || {
  echo "smoke azurite: FAIL: $ENV_FILE missing; start the peer with tests/peers/azurite.sh start" >&2
  exit 1
}

exec python3 - "$ENV_FILE" <<'PY'
import base64, hashlib, hmac, http.client, os, sys, urllib.parse
from email.utils import formatdate

def fail(msg):
    print(f"smoke azurite: FAIL: {msg}", file=sys.stderr)
    sys.exit(1)

env = {}
with open(sys.argv[1]) as f:
    for line in f:
        if "=" in line and not line.startswith("#"):
            k, v = line.rstrip("\n").split("=", 1)
            env[k] = v
for k in ("AZURE_BLOB_ENDPOINT", "AZURE_ACCOUNT", "AZURE_KEY"):
    if not env.get(k):
        fail(f"{k} not set in {sys.argv[1]}")

endpoint = urllib.parse.urlsplit(env["AZURE_BLOB_ENDPOINT"])
account = env["AZURE_ACCOUNT"]
API_VERSION = "2021-08-06"

def string_to_sign(method, path, query, headers):
    """The Shared Key string to sign (service version 2015-02-21 and later)."""
    h = {k.lower(): v for k, v in headers.items()}
    length = h.get("content-length", "")
    standard = [
        method,
        h.get("content-encoding", ""),
        h.get("content-language", ""),
        "" if length == "0" else length,
        h.get("content-md5", ""),
        h.get("content-type", ""),
        "",  # Date: x-ms-date is sent instead
        h.get("if-modified-since", ""),
        h.get("if-match", ""),
        h.get("if-none-match", ""),
        h.get("if-unmodified-since", ""),
        h.get("range", ""),
    ]
    canon_headers = "".join(f"{k}:{h[k].strip()}\n" for k in sorted(h) if k.startswith("x-ms-"))
    # The path already starts with the account (path-style address), and the
    # canonical resource puts the account in front of it once more.
    resource = f"/{account}{path}"
    for name in sorted(query):
        resource += f"\n{name.lower()}:{query[name]}"
    return "\n".join(standard) + "\n" + canon_headers + resource

def request(method, rel, query=None, body=b"", headers=None, key=env["AZURE_KEY"]):
    """One signed request; returns (status, headers, body)."""
    query = query or {}
    headers = dict(headers or {})
    headers["x-ms-date"] = formatdate(usegmt=True)
    headers["x-ms-version"] = API_VERSION
    headers["Content-Length"] = str(len(body))
    path = endpoint.path.rstrip("/") + rel
    sts = string_to_sign(method, path, query, headers)
    sig = base64.b64encode(hmac.new(base64.b64decode(key), sts.encode(), hashlib.sha256).digest())
    headers["Authorization"] = f"SharedKey {account}:{sig.decode()}"
    url = urllib.parse.quote(path) + ("?" + urllib.parse.urlencode(query) if query else "")
    conn = http.client.HTTPConnection(endpoint.hostname, endpoint.port, timeout=30)
    try:
        conn.request(method, url, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    except OSError as e:
        fail(f"{method} {url}: no answer from {endpoint.netloc}: {e}")
    finally:
        conn.close()

run = os.urandom(6).hex()
container = f"smoke-{run}"
data = os.urandom(100_000)
md5 = base64.b64encode(hashlib.md5(data).digest()).decode()

status, _, out = request("PUT", f"/{container}", {"restype": "container"})
if status != 201:
    fail(f"create container {container} answered {status}: {out[:500]!r}")

status, _, out = request("PUT", f"/{container}/object.bin", body=data, headers={
    "x-ms-blob-type": "BlockBlob",
    "Content-Type": "application/octet-stream",
    "Content-MD5": md5,
})
if status != 201:
    fail(f"put blob answered {status}: {out[:500]!r}")

status, hdrs, out = request("GET", f"/{container}/object.bin")
if status != 200:
    fail(f"get blob answered {status}: {out[:500]!r}")
if out != data:
    fail(f"get blob returned {len(out)} bytes that differ from the {len(data)} put")
if hdrs.get("Content-MD5") != md5:
    fail(f"get blob Content-MD5 {hdrs.get('Content-MD5')!r}, expected {md5!r}")

# Same account, same kind of request, signed with a key the server does not hold.
wrong_key = base64.b64encode(os.urandom(64)).decode()
status, hdrs, out = request("PUT", f"/{container}/wrong-key.bin", body=data,
                            headers={"x-ms-blob-type": "BlockBlob"}, key=wrong_key)
if status != 403:
    fail(f"put blob signed with a wrong key answered {status}, expected 403")
# Azure answers AuthenticationFailed; Azurite 3.x says AuthorizationFailure.
if hdrs.get("x-ms-error-code") not in ("AuthenticationFailed", "AuthorizationFailure"):
    fail(f"put blob signed with a wrong key: error code {hdrs.get('x-ms-error-code')!r}, "
         "expected AuthenticationFailed or AuthorizationFailure")
status, _, _ = request("GET", f"/{container}/wrong-key.bin")
if status != 404:
    fail(f"blob put with a wrong key exists afterwards (get answered {status})")

print(f"smoke azurite: ok ({env['AZURE_BLOB_ENDPOINT']}, container {container})")
PY
