#!/usr/bin/env python3
"""A loopback HTTP server for the url! tests: `http_server.py SECONDS`.

Listens on 127.0.0.1 at a free port, and with TLS under a self-signed certificate at another
(0 when the openssl tool is missing); prints both ports on its first line and stops by itself
after SECONDS. Every reply is small and fixed:
  /echo        the request as Zem source: method, path (with its query), headers (name/value
               strings) and body; also /echo/ANYTHING
  /cookies     two Set-Cookie headers, a header whose value has no blank after the colon, and
               headers whose values are Latin-1 and UTF-8 bytes
  /missing     404 with a short body
  /empty       200 with no body
  /crlf        a body with CR LF line ends
  /count/NAME  "NAME N", N counting the requests for that path
  /to-echo     302 to /echo;  /to-file  302 to a file: URL
  /big/N       N MiB of "x" (the only reply that is not small), for the tests of a reply that
               outgrows memory
"""
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

counts = {}


def zem_string(data: bytes) -> str:
    """Zem source of a string holding the bytes as characters (Latin-1), escaped where needed."""
    out = []
    for ch in data.decode("latin-1"):
        if 0x20 <= ord(ch) < 0x7F and ch not in '"^':
            out.append(ch)
        else:
            out.append("^(%X)" % ord(ch))
    return '"' + "".join(out) + '"'


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        path = self.path
        if path == "/echo" or path.startswith(("/echo?", "/echo/")):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            fields = " ".join(zem_string(n.encode()) + " " + zem_string(v.encode("latin-1"))
                              for n, v in self.headers.items())
            text = "method: %s path: %s headers: [%s] body: %s" % (
                zem_string(self.command.encode()), zem_string(path.encode()), fields, zem_string(body))
            self.reply(200, text.encode(), [("Content-Type", "text/plain")])
        elif path == "/cookies":
            self.send_response(200)
            self.send_header("Set-Cookie", "a=1")
            self.send_header("Set-Cookie", "b=2")
            self._headers_buffer.append(b"X-Tight:1\r\n")
            self._headers_buffer.append(b"X-Latin: caf\xe9 ok\r\nX-Ending: caf\xe9\r\n")
            self._headers_buffer.append(b"X-Utf8: caf\xc3\xa9\r\n")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif path == "/missing":
            self.reply(404, b"not here")
        elif path == "/empty":
            self.reply(200)
        elif path == "/crlf":
            self.reply(200, b"a\r\nb\r\n")
        elif path.startswith("/count/"):
            counts[path] = counts.get(path, 0) + 1
            self.reply(200, ("%s %d" % (path[7:], counts[path])).encode())
        elif path.startswith("/big/"):
            size = int(path[5:]) << 20
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * (1 << 20)
            try:
                for _ in range(size >> 20):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up on it
        elif path == "/to-echo":
            self.reply(302, headers=[("Location", "/echo")])
        elif path == "/to-file":
            self.reply(302, headers=[("Location", "file:///etc/hostname")])
        else:
            self.reply(400, b"unknown path")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def tls_server():
    """A server under a certificate no client trusts, or None without the openssl tool."""
    folder = tempfile.mkdtemp(prefix="zem-tls-")
    try:
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    except (OSError, subprocess.SubprocessError):
        return None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main() -> None:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tls = tls_server()
    if tls:
        threading.Thread(target=tls.serve_forever, daemon=True).start()
    print(server.server_address[1], tls.server_address[1] if tls else 0, flush=True)
    timer = threading.Timer(float(sys.argv[1]), server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
