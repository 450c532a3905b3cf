#!/usr/bin/python3
"""A VNC server that misbehaves on purpose, for the client's tests.

Usage: hostile_vnc_server.py MODE PORT_FILE

It listens on 127.0.0.1 on a port the system picks, writes the port to
PORT_FILE, serves one connection the way MODE says and ends when the client
goes away (or after two minutes).
"""
import socket
import struct
import sys
import time
import zlib

CLIENT_SETUP = 20 + 32 + 10  # SetPixelFormat, SetEncodings, the first update request


def server_init(width, height, name=b"hostile"):
    return struct.pack(">HH16sI", width, height, bytes(16), len(name)) + name


def handshake(conn, width=64, height=64):
    """A 3.8 server without a login."""
    conn.sendall(b"RFB 003.008\n")
    read_exactly(conn, 12)
    conn.sendall(bytes([1, 1]))
    read_exactly(conn, 1)
    conn.sendall(struct.pack(">I", 0))
    read_exactly(conn, 1)
    conn.sendall(server_init(width, height))
    read_exactly(conn, CLIENT_SETUP)


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def update(*rects):
    return struct.pack(">BBH", 0, 0, len(rects)) + b"".join(rects)


def rect(x, y, w, h, encoding, body=b""):
    return struct.pack(">HHHHi", x, y, w, h, encoding) + body


def serve(mode, conn):
    if mode == "not-vnc":
        conn.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
    elif mode == "close-in-handshake":
        conn.sendall(b"RFB 003.008\n")
        read_exactly(conn, 12)
        return  # closes before the security types
    elif mode == "rect-past-framebuffer":
        handshake(conn, 64, 64)
        conn.sendall(update(rect(60, 0, 8, 1, 0, bytes(32))))
    elif mode == "huge-desktop":
        conn.sendall(b"RFB 003.008\n")
        read_exactly(conn, 12)
        conn.sendall(bytes([1, 1]))
        read_exactly(conn, 1)
        conn.sendall(struct.pack(">I", 0))
        read_exactly(conn, 1)
        conn.sendall(server_init(65535, 65535))
    elif mode == "zrle-bomb":
        handshake(conn, 64, 64)
        # A solid tile, then 50 MB more that a 64 x 64 rectangle cannot hold.
        z = zlib.compressobj()
        block = z.compress(bytes([1, 9, 9, 9]))
        for _ in range(50):
            block += z.compress(bytes(1_000_000))
        block += z.flush(zlib.Z_SYNC_FLUSH)
        conn.sendall(update(rect(0, 0, 64, 64, 16, struct.pack(">I", len(block)) + block)))
    elif mode == "huge-cut-text":
        handshake(conn)
        conn.sendall(struct.pack(">B3xI", 3, 0xFFFFFFFF) + b"only this")
    elif mode == "one-byte-a-second":
        for byte in b"RFB 003.008\n":
            conn.sendall(bytes([byte]))
            time.sleep(1)
    else:
        raise SystemExit("unknown mode " + mode)
    # Stay until the client has gone.
    conn.settimeout(120)
    while conn.recv(65536):
        pass


def main():
    mode, port_file = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".part", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(port_file + ".part", port_file)
    listener.settimeout(120)
    conn, _ = listener.accept()
    try:
        serve(mode, conn)
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
