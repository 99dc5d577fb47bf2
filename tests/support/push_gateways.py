#!/usr/bin/env python3
"""Local push gateways for tests, on loopback with real TLS.

  push_gateways.py android --port P --cert C --key K --record FILE [--status 200] [--reply JSON]
      An HTTPS endpoint: every POST is recorded as one JSON line {"path","authorization","body"}
      and answered with the given status and reply (default: one "message_id" result per token;
      tokens that start with "dead" get {"error": "NotRegistered"}).

  push_gateways.py ios --port P --cert C --key K --ca CA --record FILE
      The binary gateway: TLS that requires a client certificate signed by CA. Each frame is
      parsed and recorded as a JSON line {"id","expiry","priority","token","payload","hex"}.
      A frame whose token starts with "dead" is answered with the error answer (command 8,
      status 8, its id), after which the connection is closed, as the real gateway does.

The gateway prints "ready" on stdout once it listens.
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


RECORD_LOCK = threading.Lock()


def record(path, entry):
    with RECORD_LOCK, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def android(args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("ascii", "replace")
            record(args.record, {"path": self.path, "authorization": self.headers.get("Authorization", ""),
                                 "contentType": self.headers.get("Content-Type", ""), "body": body})
            reply = args.reply
            if reply is None:
                try:
                    tokens = json.loads(body).get("registration_ids", [])
                except ValueError:
                    tokens = []
                results = [{"error": "NotRegistered"} if t.startswith("dead") else {"message_id": "m%d" % i}
                           for i, t in enumerate(tokens)]
                reply = json.dumps({"success": sum(1 for r in results if "message_id" in r),
                                    "failure": sum(1 for r in results if "error" in r), "results": results})
            data = reply.encode()
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    announce()
    server.serve_forever()


def parse_items(items):
    frame = {}
    at = 0
    while at + 3 <= len(items):
        item_id, length = items[at], struct.unpack(">H", items[at + 1:at + 3])[0]
        data = items[at + 3:at + 3 + length]
        at += 3 + length
        if item_id == 1:
            frame["token"] = data.hex()
        elif item_id == 2:
            frame["payload"] = data.decode("ascii", "replace")
        elif item_id == 3:
            frame["id"] = struct.unpack("<I", data)[0]
        elif item_id == 4:
            frame["expiry"] = struct.unpack(">I", data)[0]
        elif item_id == 5:
            frame["priority"] = data[0]
    return frame


def serve_ios_connection(conn, args):
    # Frames are read through a buffer and recorded in one write per connection, so that the
    # gateway keeps up with a sender that writes thousands of frames at once.
    stream = conn.makefile("rb")
    frames = []
    try:
        while True:
            head = stream.read(5)
            if len(head) < 5:
                return
            command, length = head[0], struct.unpack(">I", head[1:5])[0]
            if command != 2 or length > 65536:
                frames.append({"error": "bad frame header", "hex": head.hex()})
                return
            items = stream.read(length)
            if len(items) < length:
                frames.append({"error": "truncated frame"})
                return
            frame = parse_items(items)
            frame["hex"] = (head + items).hex()
            frames.append(frame)
            if frame.get("token", "").startswith("dead"):
                conn.sendall(bytes([8, 8]) + struct.pack("<I", frame.get("id", 0)))
                return
    except (OSError, ssl.SSLError) as e:
        frames.append({"error": str(e)})
    finally:
        with RECORD_LOCK, open(args.record, "a") as f:
            for frame in frames:
                f.write(json.dumps(frame) + "\n")
        try:
            conn.close()
        except OSError:
            pass


def ios(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.ca)
    context.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    announce()
    while True:
        raw, _ = listener.accept()
        raw.settimeout(10)
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            record(args.record, {"error": "handshake: " + str(e)})
            raw.close()
            continue
        threading.Thread(target=serve_ios_connection, args=(conn, args), daemon=True).start()


def announce():
    try:
        print("ready", flush=True)
    except BrokenPipeError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["android", "ios"])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca")
    ap.add_argument("--record", required=True)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--reply")
    args = ap.parse_args()
    (android if args.kind == "android" else ios)(args)


if __name__ == "__main__":
    sys.exit(main())
