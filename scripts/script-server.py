#!/usr/bin/env python3
"""A one-shot HTTP peer on 127.0.0.1 that answers with fixed bytes.

    script-server.py --port-file F --request-file F --response-file F [--reset]
                     [--hold-file F]

Listens on a port the system hands out and writes its number to the port
file (whole, by rename, so a reader never sees half of it). Takes one
connection, reads the request up to its blank line, sends the response file
as it is, then ends the connection:

  default   an orderly close: shuts its sending side, reads whatever else
            the client sends until the client closes, then closes;
  --reset   a reset (SO_LINGER on with a time of 0, then close), so the
            client's next receive fails instead of seeing the end. The reset
            is sent once the client has taken every byte sent (its receive
            queue, seen in /proc/net/tcp, is empty) and --settle seconds
            (0.5) more have passed, so that it finds the client waiting in
            a receive. Wine (8.0) reports a reset only to a receive that is
            waiting when it arrives; one that comes earlier, even after the
            last byte was read, makes the next receive return 0 as if the
            server had closed in order. Windows and Linux report it either
            way.

With --hold-file, the request file is written as soon as the request has
been read, and the answer waits until the hold file exists, so a test can
look at the client while it waits for the answer.

Everything the client sent is written to the request file. Every wait is
bounded by --timeout seconds (10); on a time-out or any other failure it
exits with status 2 and a line on standard error.
"""

import argparse
import os
import socket
import struct
import sys
import time


def read_request(conn):
    """Bytes up to and including the first blank line, or up to the end."""
    data = b""
    while b"\r\n\r\n" not in data and b"\n\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_rest(conn):
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk


def bytes_in_flight(conn):
    """Bytes sent but not yet read by the client: what this side has not
    had acknowledged plus what waits unread in the client's receive queue,
    both from /proc/net/tcp. None when the system does not show them."""
    def key(address):
        host, port = address
        packed = struct.unpack("=I", socket.inet_aton(host))[0]
        return "%08X:%04X" % (packed, port)

    ours, theirs = key(conn.getsockname()), key(conn.getpeername())
    unsent = unread = None
    try:
        with open("/proc/net/tcp", encoding="ascii") as f:
            for line in f:
                fields = line.split()
                if fields[1:3] == [ours, theirs]:
                    unsent = int(fields[4].split(":")[0], 16)
                elif fields[1:3] == [theirs, ours]:
                    unread = int(fields[4].split(":")[1], 16)
    except (OSError, IndexError, ValueError):
        return None
    if unsent is None or unread is None:
        return None
    return unsent + unread


def wait_until_read(conn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and bytes_in_flight(conn):
        time.sleep(0.01)


def write_port(path, port):
    temp = path + ".tmp"
    with open(temp, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.replace(temp, path)


def serve(args):
    with open(args.response_file, "rb") as f:
        response = f.read()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.settimeout(args.timeout)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    write_port(args.port_file, listener.getsockname()[1])
    conn, _ = listener.accept()
    listener.close()
    conn.settimeout(args.timeout)
    request = read_request(conn)
    if args.hold_file:
        with open(args.request_file, "wb") as f:
            f.write(request)
        deadline = time.monotonic() + args.timeout
        while not os.path.exists(args.hold_file):
            if time.monotonic() > deadline:
                conn.close()
                raise socket.timeout("no %s" % args.hold_file)
            time.sleep(0.05)
    try:
        conn.sendall(response)
        if args.reset:
            wait_until_read(conn, args.timeout)
            time.sleep(args.settle)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
        else:
            conn.shutdown(socket.SHUT_WR)
            request += read_rest(conn)
    finally:
        conn.close()
        with open(args.request_file, "wb") as f:
            f.write(request)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--request-file", required=True)
    parser.add_argument("--response-file", required=True)
    parser.add_argument("--reset", action="store_true")
    parser.add_argument("--hold-file")
    parser.add_argument("--settle", type=float, default=0.5)
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    try:
        serve(args)
    except (OSError, socket.timeout) as e:
        print("script-server: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
