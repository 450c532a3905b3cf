// A misbehaving SFTP server for the browser tests: sshd runs this script
// (ForceCommand) in place of its SFTP service; it starts OpenSSH's real
// sftp-server and relays its packets both ways, altering them as the mode
// file (its argument, read when a channel opens) says:
//   none                  relay unchanged
//   zero-once OFFSET      the first READ from OFFSET is answered with DATA of 0 bytes
//   zero-always OFFSET    every READ from OFFSET on is answered with DATA of 0 bytes
//   eof-at OFFSET         every READ from OFFSET on is answered end-of-file
//   shrink OFFSET         the first READ from OFFSET on cuts the file to OFFSET bytes first
//   stall-read N          READs after the first N get no answer
//   stall-write N         WRITEs after the first N get no answer
//   stall-readdir NAME    READDIRs of a folder whose path ends with NAME get no answer
//   slow-stat SECONDS [NAME]  each STAT or LSTAT (of a path ending with NAME), and each FSTAT of
//                         a file so named, is answered that long after it came (all at once)
//   slow-rename SECONDS NAME [SKIP]  each RENAME from a path ending with NAME, after the
//                         first SKIP of them, is carried out at once and answered that long
//                         after it came
//   slow-remove SECONDS NAME [SKIP]  the same for each REMOVE of such a path
//   blank-long-names      every name a READDIR answers with has an empty long name
// Each request these two hold back touches the mode file's name with ".held"
// added. Besides one of those, each further line may be a rule:
//   refuse-rename NAME [SKIP]  each RENAME from a path ending with NAME, after the first
//                         SKIP of them, is answered with a failure and not carried out
//   refuse-remove NAME [SKIP]  the same for each REMOVE of such a path
//   refuse-lstat NAME [SKIP]   each LSTAT of such a path is answered "Bad message"
//   cut-rename NAME [SKIP]     such a RENAME is carried out, and then the SSH connection is
//                         cut (its sshd is killed) before the answer goes out
//   cut-remove NAME [SKIP]     the same for a REMOVE
// and a line "hide-posix-rename" takes posix-rename@openssh.com out of the
// server's VERSION, as a server without it would send it. A posix-rename
// counts as a RENAME for the modes and rules above.
// Everything else passes untouched, in order.
#pragma once

namespace kv::test {

inline constexpr char kSftpRelayScript[] = R"PY(
import heapq, os, struct, subprocess, sys, threading, time
lines = open(sys.argv[1]).read().splitlines() if os.path.exists(sys.argv[1]) else []
hide_posix_rename = "hide-posix-rename" in lines
lines = [line for line in lines if line != "hide-posix-rename"]
words = lines[0].split() if lines and not lines[0].startswith(("refuse-", "cut-")) else []
rules = [line.split() for line in lines if line.startswith(("refuse-", "cut-"))]
rule_kinds = {"rename": 18, "remove": 13, "lstat": 7}
matched = [0] * len(rules)
cut_ids = set()
mode = words[0] if words else "none"
number = float(words[1]) if len(words) > 1 and mode != "stall-readdir" else 0.0
suffix = words[2].encode() if mode.startswith("slow-") and len(words) > 2 else b""
skip = int(words[3]) if mode in ("slow-rename", "slow-remove") and len(words) > 3 else 0
slowed = {"slow-rename": 18, "slow-remove": 13}.get(mode)
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          bufsize=0)
to_server, from_server = server.stdin.fileno(), server.stdout.fileno()
out_lock = threading.Lock()
state = threading.Condition()
asked = {}        # id: (type, time, offset, handle, path looked up)
opening = {}      # id of an OPEN: its path
paths = {}        # handle: path
counts = {"read": 0, "write": 0, "zero": 0, "shrunk": 0, "slowed": 0}
later = []        # (due, sequence, packet)

def read_exactly(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk: return None
        data += chunk
    return data

def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]

def send(packet):
    with out_lock: write_all(1, packet)

def packet_of(kind, body): return struct.pack(">IB", len(body) + 1, kind) + body
def string_at(body, at):
    n = struct.unpack(">I", body[at:at + 4])[0]
    return body[at + 4:at + 4 + n], at + 4 + n

def from_client():
    while True:
        head = read_exactly(0, 5)
        if head is None: break
        length, kind = struct.unpack(">IB", head)
        body = read_exactly(0, length - 1)
        if body is None: break
        if kind != 1:
            rid = struct.unpack(">I", body[:4])[0]
            offset, handle, looked_up = None, None, b""
            seen, path_at = kind, 4
            if kind == 200:
                extension, after = string_at(body, 4)
                if extension == b"posix-rename@openssh.com": seen, path_at = 18, after
            if kind in (3, 11):
                opening[rid] = string_at(body, 4)[0]
            if kind in (4, 5, 6, 8, 12):
                handle, at = string_at(body, 4)
            if seen in (7, 13, 17, 18): looked_up = string_at(body, path_at)[0]
            if kind == 8: looked_up = paths.get(handle, b"")
            if kind in (5, 6):
                offset = struct.unpack(">Q", body[at:at + 8])[0]
            if kind == 5 and mode == "shrink" and offset >= number and not counts["shrunk"]:
                counts["shrunk"] = 1
                os.truncate(paths[handle], int(number))
            asked[rid] = (seen, time.monotonic(), offset, handle, looked_up)
            if seen in (7, 13, 18):
                path = looked_up
                refused = False
                for i, rule in enumerate(rules):
                    action, what = rule[0].split("-")
                    if rule_kinds[what] != seen or not path.endswith(rule[1].encode()): continue
                    matched[i] += 1
                    if matched[i] <= (int(rule[2]) if len(rule) > 2 else 0): continue
                    if action == "refuse":
                        refused = True
                    else:
                        cut_ids.add(rid)
                if refused:
                    asked.pop(rid, None)
                    code, text = (5, b"Bad message") if seen == 7 else (4, b"refused")
                    send(packet_of(101, struct.pack(">II", rid, code) + struct.pack(">I", len(text)) + text + struct.pack(">I", 0)))
                    continue
        write_all(to_server, head + body)
    os.close(to_server)

def blank_long_names(body):
    count = struct.unpack(">I", body[4:8])[0]
    out, at = body[:8], 8
    for _ in range(count):
        name, at = string_at(body, at)
        _, at = string_at(body, at)
        start = at
        flags = struct.unpack(">I", body[at:at + 4])[0]; at += 4
        if flags & 1: at += 8
        if flags & 2: at += 8
        if flags & 4: at += 4
        if flags & 8: at += 8
        if flags & 0x80000000:
            pairs = struct.unpack(">I", body[at:at + 4])[0]; at += 4
            for _ in range(2 * pairs): _, at = string_at(body, at)
        out += struct.pack(">I", len(name)) + name + struct.pack(">I", 0) + body[start:at]
    return out + body[at:]

def answer(rid, kind, body):
    request = asked.pop(rid, None)
    if request is None: return body, kind, 0
    asked_kind, at, offset, handle, looked_up = request
    if asked_kind in (3, 11) and kind == 102:
        paths[string_at(body, 4)[0]] = opening.pop(rid)
    if asked_kind == 5:
        counts["read"] += 1
        if mode == "stall-read" and counts["read"] > number: return None, kind, 0
        if mode == "eof-at" and offset >= number:
            return struct.pack(">II", rid, 1) + struct.pack(">I", 0) + struct.pack(">I", 0), 101, 0
        zero = (mode == "zero-always" and offset >= number) or (mode == "zero-once" and offset == number and not counts["zero"])
        if zero and kind == 103:
            counts["zero"] = 1
            return struct.pack(">II", rid, 0), kind, 0
    if asked_kind == 6:
        counts["write"] += 1
        if mode == "stall-write" and counts["write"] > number: return None, kind, 0
    if asked_kind == 12 and mode == "blank-long-names" and kind == 104:
        return blank_long_names(body), kind, 0
    if asked_kind == 12 and mode == "stall-readdir" and paths.get(handle, b"").endswith(words[1].encode()):
        return None, kind, 0
    if asked_kind in (7, 8, 17) and mode == "slow-stat" and looked_up.endswith(suffix): return body, kind, at + number
    if asked_kind == slowed and looked_up.endswith(suffix):
        counts["slowed"] += 1
        if counts["slowed"] > skip:
            open(sys.argv[1] + ".held", "a").close()
            return body, kind, at + number
    return body, kind, 0

# The connection's own sshd: killing it cuts the connection as a network
# failure would.
def cut_connection():
    pid = os.getppid()
    while pid > 1:
        with open("/proc/%d/comm" % pid) as f: comm = f.read().strip()
        with open("/proc/%d/stat" % pid) as f: parent = int(f.read().rsplit(")", 1)[1].split()[1])
        if comm.startswith("sshd"):
            os.kill(pid, 9)
            break
        pid = parent
    os._exit(0)

def delayed():
    while True:
        with state:
            while not later or later[0][0] > time.monotonic():
                state.wait(None if not later else max(0.0, later[0][0] - time.monotonic()))
            _, _, packet = heapq.heappop(later)
        send(packet)

threading.Thread(target=from_client, daemon=True).start()
threading.Thread(target=delayed, daemon=True).start()
sequence = 0
while True:
    head = read_exactly(from_server, 5)
    if head is None: break
    length, kind = struct.unpack(">IB", head)
    body = read_exactly(from_server, length - 1)
    if body is None: break
    if kind == 2:
        if hide_posix_rename:
            kept, at = body[:4], 4
            while at < len(body):
                name, after = string_at(body, at)
                _, after = string_at(body, after)
                if name != b"posix-rename@openssh.com": kept += body[at:after]
                at = after
            body = kept
        send(packet_of(2, body)); continue
    if struct.unpack(">I", body[:4])[0] in cut_ids: cut_connection()
    body, kind, due = answer(struct.unpack(">I", body[:4])[0], kind, body)
    if body is None: continue
    if due:
        with state:
            sequence += 1
            heapq.heappush(later, (due, sequence, packet_of(kind, body)))
            state.notify()
    else:
        send(packet_of(kind, body))
time.sleep(0.5)
os._exit(0)
)PY";

}  // namespace kv::test
