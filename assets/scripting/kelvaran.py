"""Kelvaran script module: drives the running Kelvaran program from a Python
script started by it (Script menu, Run Script, logon scripts).

The interface is the same as the script module of Fenwary Terminal, so
Fenwary scripts run unchanged through `from fenwary import app`.

    from kelvaran import app
    screen = app.GetScriptTab().Screen
    screen.Send("ls -l\\r")
    screen.WaitForString("$ ", 10)

Every property read and every method sends one or more requests to the
program; nothing is cached except the waiting state of each Screen.
"""

import base64
import json
import os
import re
import socket
import sys
import time

__all__ = [
    "app",
    "Application",
    "Arguments",
    "Clipboard",
    "Configuration",
    "Dialog",
    "FenwaryError",
    "KelvaranError",
    "KelvaranIndexError",
    "Screen",
    "Session",
    "Tab",
]


class KelvaranError(RuntimeError):
    """A request the program refused, or a wait that cannot go on."""


FenwaryError = KelvaranError


class KelvaranIndexError(KelvaranError, IndexError):
    """No tab at the place asked for: a KelvaranError that is also the
    language's own index error, so either kind of handler catches it."""

# A whole escape sequence: CSI; OSC up to BEL or ESC \; DCS, SOS, PM and APC
# up to ESC \; ESC with intermediates and a final byte (ESC ( B); or a
# two-byte one (ESC 7, ESC =, ESC M). IgnoreEscape removes each.
_ESCAPE_SEQUENCE = re.compile(
    r"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[PX^_][^\x1b]*\x1b\\|[ -/]+[0-~]"
    r"|[0-OQ-WYZ\\`-~])"
)
_KEY_NAMES = (
    ("{ENTER}", "\r"),
    ("{TAB}", "\t"),
    ("{ESC}", "\x1b"),
    ("{UP}", "\x1b[A"),
    ("{DOWN}", "\x1b[B"),
    ("{LEFT}", "\x1b[D"),
    ("{RIGHT}", "\x1b[C"),
)


def _env(suffix):
    value = os.environ.get("KELVARAN_" + suffix)
    if not value:
        value = os.environ.get("FENWARY_" + suffix)
    return value or None


def _rpc(op, tab=None, **values):
    """Sends one request to the program and gives its result."""
    socket_path = _env("SOCKET_PATH") or _env("SOCKET")
    port = _env("API_PORT")
    token = _env("TOKEN")
    if not token or (not port and not socket_path):
        raise KelvaranError("Run this script from Kelvaran's Script menu.")
    request = {"op": op, "token": token}
    request.update(values)
    if tab is not None:
        request["tab"] = tab
    data = (json.dumps(request, ensure_ascii=False) + "\n").encode("utf-8")
    # A dialog waits for the user however long that takes.
    timeout = None if op.startswith("dialog.") else 60
    if port:
        connection = socket.create_connection(("127.0.0.1", int(port)), timeout=timeout)
    else:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(timeout)
        try:
            connection.connect(socket_path)
        except OSError:
            connection.close()
            raise
    with connection:
        connection.sendall(data)
        received = bytearray()
        while not received.endswith(b"\n"):
            chunk = connection.recv(65536)
            if not chunk:
                break
            received += chunk
    if not received:
        raise KelvaranError("The application connection closed without a response.")
    reply = json.loads(received.decode("utf-8"))
    if not isinstance(reply, dict) or reply.get("ok") is not True:
        message = reply.get("error") if isinstance(reply, dict) else None
        raise KelvaranError(message or "Application request failed")
    return reply.get("result")


def _utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def _prompt_strings(strings):
    if isinstance(strings, str):
        strings = [strings]
    strings = list(strings) if strings is not None else []
    if not strings or any(not isinstance(s, str) or not s for s in strings):
        raise ValueError("Provide one or more nonempty prompt strings")
    return strings


def _timeout_seconds(timeout, milliseconds=False):
    timeout = 0 if timeout is None else float(timeout)
    if not timeout >= 0:
        raise ValueError("Timeout must be nonnegative")
    return timeout / 1000 if milliseconds else timeout


class Screen:
    """The screen of one tab and the waiting state of this script on it."""

    def __init__(self, tab):
        self._tab = tab
        self._position = None
        self.IgnoreCase = False
        self.IgnoreEscape = False
        self.MatchIndex = 0
        self.Synchronous = True

    def _info(self):
        return _rpc("info", self._tab)

    def _mark(self):
        # Text before the first send or wait is never matched.
        if self._position is None:
            self._position = self._info()["streamEnd"]

    @property
    def Rows(self):
        return self._info()["rows"]

    @property
    def Columns(self):
        return self._info()["columns"]

    @property
    def CurrentRow(self):
        return self._info()["row"]

    @property
    def CurrentColumn(self):
        return self._info()["column"]

    @property
    def Selection(self):
        return _rpc("selection", self._tab)["text"]

    def Send(self, text):
        self._mark()
        if not _rpc("send", self._tab, text=str(text))["sent"]:
            raise KelvaranError("Session is not connected")

    def SendBytes(self, data):
        self._mark()
        _rpc("send.bytes", self._tab, base64=base64.b64encode(bytes(data)).decode("ascii"))

    def _wait(self, strings, timeout, case_insensitive, capture):
        flags = re.IGNORECASE if (case_insensitive or self.IgnoreCase) else 0
        patterns = [re.compile(re.escape(s), flags) for s in strings]
        deadline = time.monotonic() + timeout if timeout > 0 else None
        self._mark()
        hold = None
        while True:
            reply = _rpc("stream", self._tab, position=self._position, wait=hold)
            if reply.get("truncated"):
                raise KelvaranError("Incoming data exceeded the automation capture buffer")
            text = reply.get("text") or ""
            best = None
            for index, pattern in enumerate(patterns, 1):
                match = pattern.search(text)
                if match and (best is None or match.start() < best[1].start()):
                    best = (index, match)
            if best is not None:
                index, match = best
                self._position = reply["start"] + _utf16_length(text[: match.end()])
                self.MatchIndex = index
                if capture:
                    before = text[: match.start()]
                    if self.IgnoreEscape:
                        before = _ESCAPE_SEQUENCE.sub("", before)
                    return before
                return index
            if deadline is not None and time.monotonic() >= deadline:
                self.MatchIndex = 0
                return "" if capture else 0
            if not self._info().get("active"):
                raise KelvaranError("Session disconnected while waiting for a prompt")
            if deadline is None:
                hold = 0.05
            else:
                hold = min(0.05, max(0.001, deadline - time.monotonic()))

    def WaitForString(self, text, timeout=0, caseInsensitive=False, milliseconds=False):
        strings = _prompt_strings(text)
        return self._wait(strings, _timeout_seconds(timeout, milliseconds), caseInsensitive, False) != 0

    def WaitForStrings(self, strings, timeout=0, caseInsensitive=False, milliseconds=False):
        strings = _prompt_strings(strings)
        return self._wait(strings, _timeout_seconds(timeout, milliseconds), caseInsensitive, False)

    def ReadString(self, strings, timeout=0, caseInsensitive=False):
        strings = _prompt_strings(strings)
        return self._wait(strings, _timeout_seconds(timeout), caseInsensitive, True)

    def Get2(self, top, left, bottom, right):
        return _rpc("screen.region", self._tab, top=top, left=left, bottom=bottom, right=right)["text"]

    def Get(self, top, left, bottom, right):
        return self.Get2(top, left, bottom, right).replace("\n", "")

    def Clear(self):
        _rpc("clear", self._tab)

    def SendSpecial(self, action):
        _rpc("action", self._tab, action=action)

    def WaitForCursor(self, timeout=0):
        timeout = _timeout_seconds(timeout)
        deadline = time.monotonic() + timeout if timeout > 0 else None
        row, column = self.CurrentRow, self.CurrentColumn
        while self.CurrentRow == row and self.CurrentColumn == column:
            if deadline is not None and time.monotonic() >= deadline:
                return False
            if not self._info().get("active"):
                raise KelvaranError("Session disconnected")
            time.sleep(0.025)
        return True

    def SendKeys(self, text):
        text = str(text)
        for name, keys in _KEY_NAMES:
            text = text.replace(name, keys)
        self.Send(text)


class Configuration:
    """The session options of one tab."""

    def __init__(self, tab):
        self._tab = tab

    def GetOption(self, name):
        return _rpc("config.get", self._tab, key=name)["value"]

    def SetOption(self, name, value):
        _rpc("config.set", self._tab, key=name, value=value)

    def Save(self):
        _rpc("profile.save", self._tab)

    def ConnectInTab(self):
        return Tab(_rpc("clone", self._tab)["id"])


def _connect(target):
    if isinstance(target, str):
        return Tab(_rpc("connect", profileId=target)["id"])
    return Tab(_rpc("connect", profile=target)["id"])


class Session:
    """The connection of one tab."""

    def __init__(self, tab):
        self._tab = tab
        self.Config = Configuration(tab)

    def _info(self):
        return _rpc("info", self._tab)

    @property
    def Connected(self):
        return self._info()["connected"]

    @property
    def Path(self):
        return self._info().get("profileId") or ""

    @property
    def Logging(self):
        return self._info().get("logging", False)

    @property
    def LogFileName(self):
        return self.Config.GetOption("logPath")

    @LogFileName.setter
    def LogFileName(self, value):
        self.Config.SetOption("logPath", value)

    def Disconnect(self):
        _rpc("disconnect", self._tab)

    def Connect(self, target):
        return _connect(target)

    def ConnectInTab(self, target):
        return _connect(target)

    def Log(self, enabled, append=False, raw=False):
        if enabled:
            _rpc("config.set", self._tab, key="logAppend", value=bool(append))
            _rpc("config.set", self._tab, key="logRaw", value=bool(raw))
            return _rpc("log.start", self._tab)["logging"]
        _rpc("log.stop", self._tab)
        return False


class Tab:
    """One terminal tab, named by its id ("active": whichever tab is active)."""

    def __init__(self, tab_id):
        self.id = tab_id
        self.Screen = Screen(tab_id)
        self.Session = Session(tab_id)

    @property
    def Caption(self):
        return _rpc("info", self.id)["caption"]

    @Caption.setter
    def Caption(self, value):
        _rpc("caption", self.id, value=value)

    @property
    def Index(self):
        wanted = str(self.id)
        for index, entry in enumerate(_rpc("tabs")["tabs"], 1):
            if entry.get("id") == wanted:
                return index
        raise KelvaranError("Tab was closed")

    def Activate(self):
        _rpc("activate", self.id)

    def Clone(self):
        return Tab(_rpc("clone", self.id)["id"])

    def Close(self):
        _rpc("close", self.id)

    def ConnectSftp(self):
        return Tab(_rpc("sftp", self.id)["id"])

    def ResetCaption(self):
        _rpc("caption", self.id, value="")

    def ZmodemUpload(self, files):
        if isinstance(files, (str, bytes, os.PathLike)):
            files = [files]
        return _rpc("zmodem.upload", self.id, files=[os.fsdecode(f) for f in files])["queued"]

    def ZmodemCancel(self):
        _rpc("zmodem.cancel", self.id)

    def ZmodemActive(self):
        return _rpc("zmodem.status", self.id)["active"]


class Arguments:
    """The script's own arguments, counted from zero."""

    @property
    def Count(self):
        return len(sys.argv) - 1

    def GetArg(self, index):
        return sys.argv[index + 1]


class Clipboard:
    @property
    def Text(self):
        return _rpc("clipboard.get")["text"]

    @Text.setter
    def Text(self, value):
        _rpc("clipboard.set", text=value)


class Dialog:
    def MessageBox(self, message, title="Script"):
        return _rpc("dialog.message", message=str(message), title=title)["button"]

    def Prompt(self, message, title="Script", default="", password=False):
        reply = _rpc("dialog.prompt", message=message, title=title, default=default, password=password)
        return reply.get("text") or ""

    def FileOpenDialog(self, title="Open file"):
        return _rpc("dialog.file", title=title).get("path") or ""


class Application:
    """The running program, as the script sees it."""

    def __init__(self):
        self.Arguments = Arguments()
        self.Clipboard = Clipboard()
        self.Dialog = Dialog()
        self._script_tab = None

    @property
    def Version(self):
        return _rpc("version")["version"]

    @property
    def Screen(self):
        return self.GetScriptTab().Screen

    @property
    def Session(self):
        return self.GetScriptTab().Session

    def GetScriptTab(self):
        if self._script_tab is None:
            self._script_tab = Tab(_env("TAB") or "active")
        return self._script_tab

    def GetActiveTab(self):
        return Tab(_rpc("info", "active")["id"])

    def GetTabCount(self):
        return len(_rpc("tabs")["tabs"])

    def GetTab(self, index):
        if index < 1:
            raise IndexError("Tabs are one-based")
        tabs = _rpc("tabs")["tabs"]
        if index > len(tabs):
            raise KelvaranIndexError("Tab index is out of range (one-based)")
        return Tab(tabs[index - 1]["id"])

    def Sleep(self, milliseconds):
        time.sleep(milliseconds / 1000)

    def Quit(self):
        _rpc("quit")


app = Application()
