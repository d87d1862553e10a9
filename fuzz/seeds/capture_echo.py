# Captures real pellidor-echo answers (plain and in each fault mode) as fuzz
# seeds. Usage: python3 capture_echo.py PATH/TO/pellidor-echo OUTDIR
# (loopback only). The files in ../corpus/ were made with it.
import socket, sys, time, os, subprocess, re
echo = sys.argv[1]; outdir = sys.argv[2]
os.makedirs(outdir, exist_ok=True)
body = b"Hello from the seed corpus.\n" * 3
def chunk(b): return b"%x\r\n" % len(b) + b + b"\r\n"
def respmod(preview=None, allow204=True, body=body):
    reqhdr = b"GET http://example.test/a HTTP/1.1\r\nHost: example.test\r\n\r\n"
    reshdr = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
    h = b"RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n"
    if allow204: h += b"Allow: 204\r\n"
    if preview is not None: h += b"Preview: %d\r\n" % preview
    h += b"Encapsulated: req-hdr=0, res-hdr=%d, res-body=%d\r\n\r\n" % (len(reqhdr), len(reqhdr)+len(reshdr))
    msg = h + reqhdr + reshdr
    if preview is not None:
        p = body[:preview]
        if len(body) <= preview: msg += chunk(p) + b"0; ieof\r\n\r\n"; return [msg]
        msg += chunk(p) + b"0\r\n\r\n"
        return [msg, chunk(body[preview:]) + b"0\r\n\r\n"]
    return [msg + chunk(body) + b"0\r\n\r\n"]
def reqmod():
    reqhdr = b"GET http://example.test/b HTTP/1.1\r\nHost: example.test\r\nUser-Agent: seed\r\n\r\n"
    return [b"REQMOD icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(reqhdr) + reqhdr]
def options():
    return [b"OPTIONS icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n"]
def run(port, parts, limit=1<<17):
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(1.5)
    data = b""
    s.sendall(parts[0])
    for p in parts[1:]:
        try:
            d = s.recv(65536); data += d
        except Exception: pass
        try: s.sendall(p)
        except Exception: break
    while len(data) < limit:
        try:
            d = s.recv(65536)
        except Exception: break
        if not d: break
        data += d
    s.close()
    return data[:limit]
def start(args):
    p = subprocess.Popen([echo, "--listen", "127.0.0.1", "--port", "0", "--threads", "1"] + args, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    port = int(re.search(r":(\d+)", line).group(1))
    return p, port
cases = []
p, port = start([])
for name, parts in [("options", options()), ("respmod", respmod()), ("respmod-preview", respmod(preview=16)),
                    ("respmod-preview-ieof", respmod(preview=4096)), ("reqmod", reqmod())]:
    open(os.path.join(outdir, "echo-" + name), "wb").write(run(port, parts))
p.terminate(); p.wait()
p, port = start(["--always-204"])
open(os.path.join(outdir, "echo-204"), "wb").write(run(port, respmod(preview=16)))
p.terminate(); p.wait()
for fault in ["close","error","close-mid-answer","reset-mid-answer","garbage-status","continue-then-close","unallowed-204","bad-chunk-size","chunk-overflow","encapsulated-order","encapsulated-past-end","no-header-end","long-status","drip","oversized-headers"]:
    p, port = start(["--fault", fault, "--drip-interval-ms", "1"])
    data = run(port, respmod(preview=16), limit=8192)
    open(os.path.join(outdir, "echo-fault-" + fault), "wb").write(data)
    p.terminate(); p.wait()
