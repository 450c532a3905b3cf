#!/usr/bin/env python3
"""Records what full-screen programs write to an 80 x 24 xterm-256color
terminal, for the emulator's stream tests. Run from this folder:
    /usr/bin/python3 record.py
Each recording runs the program on a fresh pseudo terminal, types a few keys
with pauses, and saves every byte the program wrote."""
import fcntl, os, pty, select, struct, sys, tempfile, termios, time

def record(name, argv, keys, cwd=None, env_extra=None):
    pid, fd = pty.fork()
    if pid == 0:
        env = {"TERM": "xterm-256color", "LINES": "24", "COLUMNS": "80", "PATH": "/usr/bin:/bin",
               "HOME": cwd or "/tmp", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        env.update(env_extra or {})
        if cwd:
            os.chdir(cwd)
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    out = bytearray()

    def drain(seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    return False
                if not data:
                    return False
                out.extend(data)
        return True

    drain(1.0)
    for k in keys:
        os.write(fd, k)
        if not drain(0.3):
            break
    drain(1.0)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(name, "wb") as f:
        f.write(out)
    print(name, len(out))

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp()
with open(os.path.join(work, "sample.c"), "w") as f:
    for i in range(60):
        f.write('#include <stdio.h>\n/* comment %d */\nint f%d(int x) { return x * %d; } // ünïcödé 中文\n' % (i, i, i))
with open(os.path.join(work, "colors.txt"), "w") as f:
    for i in range(120):
        f.write("\x1b[3%dmline %d\x1b[0m \x1b[1;4%dmbold\x1b[0m tab\there 中文字 e\u0301\n" % (i % 8, i, i % 8))

os.chdir(here)
record("vim.bin", ["vim", "-u", "NONE", "-i", "NONE", "-N", "-c", "syntax on", "-c", "set number", "sample.c"],
       [b"20j", b"ohello \xe4\xb8\xad\xe6\x96\x87 world\x1b", b"\x06", b"\x06", b"gg", b"/return\r", b"n", b"dd",
        b":set nonumber\r", b":vsplit\r", b"\x17l", b"G", b":q!\r", b":q!\r"], cwd=work)
record("less.bin", ["less", "-R", "colors.txt"], [b" ", b" ", b"/bold\r", b"n", b"G", b"g", b"q"], cwd=work)
record("vim-wrap.bin", ["vim", "-u", "NONE", "-i", "NONE", "-N", "-c", "set wrap", "colors.txt"],
       [b"5GA" + b" long line" * 12 + b"\x1b", b"\x04", b"\x15", b"ggdG", b"i\xe4\xb8\xad" * 50 + b"\x1b", b":q!\r"],
       cwd=work)
