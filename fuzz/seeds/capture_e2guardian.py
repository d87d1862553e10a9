# Captures a few e2guardian answers as fuzz seeds; run it through
# tests/e2guardian/run-in-netns.sh, which sets PELLIDOR_E2G_PORT:
#   tests/e2guardian/run-in-netns.sh $(command -v python3) capture_e2guardian.py OUTDIR
import socket, os, sys
port = int(os.environ["PELLIDOR_E2G_PORT"]); out = sys.argv[1]
os.makedirs(out, exist_ok=True)
def run(msg):
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(3)
    s.sendall(msg); data = b""
    while True:
        try: d = s.recv(65536)
        except Exception: break
        if not d: break
        data += d
    s.close(); return data
base = "icap://127.0.0.1:%d/" % port
body = b"Hello from the seed corpus.\n"
reqhdr = b"GET http://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
reshdr = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)
enc = b"Encapsulated: req-hdr=0, res-hdr=%d, res-body=%d\r\n\r\n" % (len(reqhdr), len(reqhdr)+len(reshdr))
chunked = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
cases = {
 "options-response": b"OPTIONS " + (base+"response").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n",
 "options-request": b"OPTIONS " + (base+"request").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n",
 "respmod-418": b"RESPMOD " + (base+"response").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\n" + enc + reqhdr + reshdr + chunked,
 "respmod": b"RESPMOD " + (base+"response").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nX-ICAP-E2G: -,G,0,0,0,\r\n" + enc + reqhdr + reshdr + chunked,
 "respmod-204": b"RESPMOD " + (base+"response").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\nX-ICAP-E2G: -,G,0,0,0,\r\n" + enc + reqhdr + reshdr + chunked,
 "reqmod": b"REQMOD " + (base+"request").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(reqhdr) + reqhdr,
 "reqmod-204": b"REQMOD " + (base+"request").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(reqhdr) + reqhdr,
 "reqmod-banned": b"REQMOD " + (base+"request").encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n" % 62 + b"GET http://badboys.com/ HTTP/1.1\r\nHost: badboys.com\r\n\r\n",
}
for k, v in cases.items():
    d = run(v)
    open(os.path.join(out, "e2g-" + k), "wb").write(d)
    print(k, len(d), d[:60])
