# A host program on the slave side of a pseudo terminal: it asks the terminal
# the usual questions and checks each answer byte for byte. The verdict goes
# to the file named by the second argument ("PASS", or the first mismatch).
import os
import select
import sys
import tty

term, verdict_path = sys.argv[1], sys.argv[2]
tty.setraw(0)


def send(data):
    os.write(1, data)


def answer(query, last):
    send(query)
    got = b""
    while not got.endswith(last):
        ready, _, _ = select.select([0], [], [], 60)
        if not ready:
            raise RuntimeError("no answer to %r, got %r" % (query, got))
        got += os.read(0, 1)
    return got


if term == "vt220":
    da1, da2 = b"\x1b[?62;1;2;6;22c", b"\x1b[>1;10;0c"
elif term.startswith("xterm"):
    da1, da2 = b"\x1b[?62;4;22c", b"\x1b[>0;10;1c"
else:
    da1, da2 = b"\x1b[?1;2c", b"\x1b[>0;10;1c"

checks = [
    (b"\x1b[c", b"c", da1),
    (b"\x1b[0c", b"c", da1),
    (b"\x1b[>c", b"c", da2),
    (b"\x1b[5n", b"n", b"\x1b[0n"),
    (b"\x1b[6n", b"R", b"\x1b[1;1R"),
    (b"\x1b[2;3H\x1b[6n", b"R", b"\x1b[2;3R"),
    (b"\x1b[?6n", b"R", b"\x1b[?2;3R"),
    # Six letters from column 75 fill the line: the cursor waits to wrap and
    # is reported on the last column.
    (b"\x1b[1;75Habcdef\x1b[6n", b"R", b"\x1b[1;80R"),
    (b"\x1b[?2004h\x1b[?2004$p", b"y", b"\x1b[?2004;1$y"),
    (b"\x1b[?2004l\x1b[?2004$p", b"y", b"\x1b[?2004;2$y"),
    (b"\x1b[?1049h\x1b[?1049$p", b"y", b"\x1b[?1049;1$y"),
    (b"\x1b[3;4H\x1b[6n", b"R", b"\x1b[3;4R"),
    (b"\x1b[?1049l\x1b[6n", b"R", b"\x1b[1;80R"),
    (b"\x1b[?1000h\x1b[?1006h\x1b[?1006$p", b"y", b"\x1b[?1006;1$y"),
    (b"\x1b[?1000$p", b"y", b"\x1b[?1000;1$y"),
    (b"\x1b[?1002$p", b"y", b"\x1b[?1002;2$y"),
    (b"\x1b[4h\x1b[4$p", b"y", b"\x1b[4;1$y"),
    (b"\x1b[20$p", b"y", b"\x1b[20;2$y"),
    (b"\x1b[?12345$p", b"y", b"\x1b[?12345;0$y"),
    # A mode number that cannot be read is swallowed: the next answer is DSR's.
    (b"\x1b[?99999$p\x1b[5n", b"n", b"\x1b[0n"),
]

verdict = "PASS"
try:
    for query, last, expected in checks:
        got = answer(query, last)
        if got != expected:
            verdict = "%r answered %r, expected %r" % (query, got, expected)
            break
    # Clipboard writes, a clipboard read (never answered), then a status
    # request so the terminal has handled everything before we leave.
    send(b"\x1b]52;c;aGVsbG8=\x07")
    send(b"\x1b]52;c;?\x07")
    send(b"\x1b]52;p;d29ybGQ=\x1b\\")
    got = answer(b"\x1b[5n", b"n")
    if verdict == "PASS" and got != b"\x1b[0n":
        verdict = "clipboard read was answered: %r" % got
except Exception as e:  # the verdict file tells the test what went wrong
    verdict = "error: %s" % e

with open(verdict_path, "w") as f:
    f.write(verdict)
