#!/usr/bin/python3
"""An RDP server that hangs up right after the TLS upgrade.

Usage: hangup_rdp_server.py CERT KEY PORT_FILE

It listens on 127.0.0.1 on a port the system picks, writes the port to
PORT_FILE, answers one client's connection request selecting TLS, completes
the TLS handshake with CERT and KEY and closes the connection.
"""
import socket
import ssl
import sys


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def main():
    cert, key, port_file = sys.argv[1:4]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(120)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    conn, _ = listener.accept()
    conn.settimeout(120)
    header = read_exactly(conn, 4)
    read_exactly(conn, int.from_bytes(header[2:4], "big") - 4)
    # TPKT, X.224 connection confirm, RDP negotiation response: TLS (1).
    conn.sendall(bytes([3, 0, 0, 19, 14, 0xD0, 0, 0, 0x12, 0x34, 0, 2, 0, 8, 0, 1, 0, 0, 0]))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    try:
        tls = context.wrap_socket(conn, server_side=True)
        tls.close()
    except (ssl.SSLError, OSError):
        conn.close()


if __name__ == "__main__":
    main()
