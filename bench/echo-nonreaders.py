"""pellidor-echo's memory with N connections that each send a RESPMOD of a
1 MiB body and never read the answer: VmRSS before and after, per
connection. Usage: python3 bench/echo-nonreaders.py [N] [BUILD_DIR]
(default 2000, build); raise the open-file limit for large N."""
import os, socket, subprocess, sys, time, re
N = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
echo = os.path.join(build, "tools", "pellidor-echo", "pellidor-echo")
p = subprocess.Popen([echo, "--port", "0", "--max-connections", str(N + 100)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
line = p.stdout.readline()
port = int(re.search(r":(\d+)", line).group(1))
def rss():
    for l in open("/proc/%d/status" % p.pid):
        if l.startswith("VmRSS"): return int(l.split()[1])
time.sleep(0.3)
base = rss()
body = b"x" * (1 << 20)
http = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
head = (b"RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
        b"Encapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http))
req = head + http + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
socks = []
for i in range(N):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    sent = 0
    deadline = time.time() + 0.05
    while sent < len(req) and time.time() < deadline:
        try: sent += s.send(req[sent:sent + 65536])
        except BlockingIOError: time.sleep(0.001)
    socks.append(s)
time.sleep(2)
peak = rss()
print("connections %d: echo VmRSS %d KiB before, %d KiB after: %.1f KiB per connection" % (N, base, peak, (peak - base) / N))
p.kill()
