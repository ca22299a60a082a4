#!/ usr / bin / env python3
"""The HTTP destination of the client tests: serves the files of a folder on 127.0.0.1 and ::1 at
one port, and answers a PUT or POST with the SHA-256 of its body in hex. Prints "port N" once
it listens, then serves until it is killed."""
import functools
import hashlib
import http.server
import socket
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                return
            digest.update(chunk)
            left -= len(chunk)
        body = (digest.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT

    def log_message(self, format, *args):
        pass


class IPv6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    for _ in range(50):
        v4 = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        port = v4.server_address[1]
        try:
            v6 = IPv6Server(("::1", port), handler)
            break
        except OSError:
            v4.server_close()
    else:
        sys.exit("no port free on both loopback addresses")
    for server in (v4, v6):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"port {port}", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
