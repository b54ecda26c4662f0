#!/usr/bin/env python3
"""A scripted update service for the client's tests.

Serves HTTPS with the given certificate (or plain HTTP without one) on an
ephemeral port of 127.0.0.1 and prints the port on the first line of its
standard output. Answers come from a JSON routes file, read again for every
request so that a test can change them between requests. It maps a request
target (as written on the request line: a path, or a whole URL when the
server is used as a proxy) to an answer:

    {"status": 200, "headers": {"Name": "value"}, "body": "text",
     "body_base64": "", "body_file": "", "pad": 0, "hang": false,
     "truncate": false, "trickle": 0}

"body_base64" gives a binary body instead of "body", "body_file" the
contents of a file (sent in pieces, for large packages), "pad" appends that
many spaces to the body, "hang" reads the request and never answers,
"truncate" announces the whole body but sends half of it before closing,
"trickle" sends the body at that many bytes a second. With "ranges", a
"body_file" answer honours "Range: bytes=A-B" with 206 and those bytes;
"range_shift" then sends the bytes that many further on instead.

For resumed downloads: "etag" is sent as the ETag, and with "ranges" an
If-Range that names another ETag gets 200 and the whole body;
"content_range" replaces the Content-Range a 206 sends (to lie about it);
"rate" sends the body at about that many bytes a second in small pieces;
"cut" closes the connection after that many bytes of the body.
Targets without an answer get 404.

Every request is appended to the log file as one JSON line with its method,
target and headers before it is answered. With "etag", "rate", "cut" or
"content_range", once the body has been sent (or the client has gone), a
line with the target, the status, the Range asked for and the body bytes
sent is appended to the log file's name + ".sent".
"""

import argparse
import base64
import json
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class names it so
        pass

    def do_GET(self):
        entry = {"method": self.command, "target": self.path,
                 "headers": [[name, value] for name, value in self.headers.items()]}
        with LOG_LOCK, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

        with open(self.server.routes_path, encoding="utf-8") as routes_file:
            routes = json.load(routes_file)
        answer = routes.get(self.path, {"status": 404, "body": "no such route"})
        if answer.get("hang"):
            time.sleep(3600)
            return

        if "body_file" in answer and not self.resumable(answer):
            self.send_file(answer)
            return
        if "body_file" in answer:
            with open(answer["body_file"], "rb") as body_file:
                body = body_file.read()
        elif "body_base64" in answer:
            body = base64.b64decode(answer["body_base64"])
        else:
            body = answer.get("body", "").encode("utf-8")
        body += b" " * answer.get("pad", 0)
        status = answer.get("status", 200)
        headers = dict(answer.get("headers", {}))
        if "etag" in answer:
            headers["ETag"] = answer["etag"]
        asked = self.headers.get("Range", "")
        if answer.get("ranges") and status == 200 and asked.startswith("bytes="):
            if_range = self.headers.get("If-Range")
            wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", asked)
            first = int(wanted[1]) if wanted else len(body)
            end = min(int(wanted[2]) + 1, len(body)) if wanted and wanted[2] else len(body)
            if (if_range is None or if_range == answer.get("etag")) and first < end:
                status = 206
                headers["Content-Range"] = answer.get(
                    "content_range", "bytes %d-%d/%d" % (first, end - 1, len(body)))
                body = body[first:end]
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.resumable(answer):
            self.send_paced(answer, body, status, asked)
            return
        if answer.get("truncate"):
            body = body[: len(body) // 2]
        rate = answer.get("trickle", 0)
        if rate:
            for start in range(0, len(body), rate):
                self.wfile.write(body[start:start + rate])
                self.wfile.flush()
                time.sleep(1)
            return
        self.wfile.write(body)
        self.wfile.flush()

    @staticmethod
    def resumable(answer):
        return any(key in answer for key in ("etag", "rate", "cut", "content_range"))

    def send_paced(self, answer, body, status, asked):
        if "cut" in answer:
            body = body[: answer["cut"]]
        rate = answer.get("rate", 0)
        piece = max(1, rate // 20) if rate else 1 << 16
        sent = 0
        try:
            while sent < len(body):
                chunk = body[sent:sent + piece]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                if rate:
                    time.sleep(len(chunk) / rate)
        except OSError:
            pass
        finally:
            entry = {"target": self.path, "status": status, "range": asked, "sent": sent}
            with LOG_LOCK, open(self.server.log_path + ".sent", "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        if "cut" in answer:
            self.close_connection = True

    def send_file(self, answer):
        with open(answer["body_file"], "rb") as body:
            size = body.seek(0, 2)
            status, start, end = answer.get("status", 200), 0, size
            wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            if answer.get("ranges") and wanted and int(wanted[1]) <= int(wanted[2]) < size:
                status, start, end = 206, int(wanted[1]), int(wanted[2]) + 1
            body.seek(start + (answer.get("range_shift", 0) if status == 206 else 0))
            self.send_response(status)
            self.send_header("Content-Length", str(end - start))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
            self.end_headers()
            left = end - start
            while left > 0:
                piece = body.read(min(left, 1 << 20))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, routes_path, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.routes_path = routes_path
        self.log_path = log_path

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so that a
        # client that stalls or refuses the certificate holds up no one else.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    server = Server(context, args.routes, args.log)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
