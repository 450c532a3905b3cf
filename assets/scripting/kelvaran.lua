-- Kelvaran script module: drives the running Kelvaran program from a Lua
-- script started by it (Script menu, Run Script, logon scripts).
--
-- The interface is the same as the script module of Fenwary Terminal, so
-- Fenwary scripts run unchanged through require("fenwary").
--
--   local app = require("kelvaran").app
--   local screen = app:GetScriptTab().Screen
--   screen:Send("ls -l\r")
--   screen:WaitForString("$ ", 10)
--
-- Every property read and every method sends one or more requests to the
-- program; nothing is cached except the waiting state of each Screen.

local native = rawget(_G, "__kelvaran_native") or rawget(_G, "__fenwary_native")
if type(native) ~= "table" then
  error("Run this script from Kelvaran's Script menu")
end

local M = {}

-- Raises a failed request. The text begins "KelvaranError: " with no
-- position before it, so that a script can tell a refused request from its
-- own mistakes by the text alone; the traceback still shows where it came from.
local function raise(message)
  error("KelvaranError: " .. tostring(message), 0)
end

-- Sends one request and gives its result.
local function rpc(op, tab, values)
  local request = values or {}
  request.op = op
  request.tab = tab
  local result, message = native.rpc(request)
  if message ~= nil then
    raise(message)
  end
  return result
end
M.rpc = rpc

function M.read_file(path)
  local data, message = native.read_file(path)
  if data == nil then
    raise(message)
  end
  return data
end

function M.write_file(path, bytes)
  local ok, message = native.write_file(path, bytes)
  if ok == nil then
    raise(message)
  end
  return ok
end

-- An object whose keys are properties (getters and setters) or methods.
local function make_object(getters, setters, methods)
  local meta = { getters = getters, setters = setters, methods = methods }
  meta.__index = function(_, key)
    local getter = getters[key]
    if getter ~= nil then
      return getter()
    end
    return methods[key]
  end
  meta.__newindex = function(_, key, value)
    local setter = setters[key]
    if setter == nil then
      error("Unknown or read-only property: " .. tostring(key), 2)
    end
    setter(value)
  end
  return setmetatable({}, meta)
end

-- A time-out in seconds: absent means 0 (no deadline). `level` names the
-- caller that the error blames, counted from the caller of this function.
local function check_timeout(value, level)
  if value == nil then
    return 0
  end
  if type(value) ~= "number" or value ~= value or value < 0 or value == math.huge then
    error("Timeout must be finite and nonnegative", level + 1)
  end
  return value
end

local function check_strings(strings, level)
  if type(strings) ~= "table" then
    if strings == nil then
      error("Provide one or more prompt strings", level + 1)
    end
    strings = { strings }
  end
  local count = #strings
  if count == 0 then
    error("Provide one or more prompt strings", level + 1)
  end
  local list = {}
  for i = 1, count do
    local s = strings[i]
    if type(s) ~= "string" or s == "" then
      error("Prompt strings must not be empty", level + 1)
    end
    list[i] = s
  end
  return list
end

local key_names = {
  ENTER = "\r",
  TAB = "\t",
  ESC = "\27",
  UP = "\27[A",
  DOWN = "\27[B",
  LEFT = "\27[D",
  RIGHT = "\27[C",
}

local function new_screen(tab)
  local state = { position = nil, ignore_case = false, ignore_escape = false, match_index = 0 }

  -- Text before the first send or wait is never matched.
  local function mark()
    if state.position == nil then
      state.position = rpc("info", tab).streamEnd
    end
  end

  -- The wait shared by WaitForString, WaitForStrings and ReadString.
  local function wait(strings, timeout, case_flag, capture)
    local ignore = case_flag == true or state.ignore_case
    local deadline = nil
    if timeout > 0 then
      deadline = native.now() + timeout
    end
    mark()
    local first = true
    while true do
      local request = { position = state.position }
      if not first then
        local hold = 0.05
        if deadline ~= nil then
          hold = math.max(0.001, math.min(0.05, deadline - native.now()))
        end
        request.wait = hold
      end
      first = false
      local reply = rpc("stream", tab, request)
      if reply.truncated then
        raise("Incoming data exceeded the automation capture buffer")
      end
      local text = reply.text or ""
      local best_start, best_end, best_before, best_index
      for i = 1, #strings do
        local s, e, before = native.find(text, strings[i], ignore)
        if s >= 0 and (best_start == nil or s < best_start) then
          best_start, best_end, best_before, best_index = s, e, before, i
        end
      end
      if best_index ~= nil then
        state.position = reply.start + best_end
        state.match_index = best_index
        if capture then
          if state.ignore_escape then
            return native.strip(best_before)
          end
          return best_before
        end
        return best_index
      end
      if deadline ~= nil and native.now() >= deadline then
        state.match_index = 0
        if capture then
          return ""
        end
        return 0
      end
      if not rpc("info", tab).active then
        raise("Session disconnected while waiting for a prompt")
      end
    end
  end

  local getters = {
    Rows = function() return rpc("info", tab).rows end,
    Columns = function() return rpc("info", tab).columns end,
    CurrentRow = function() return rpc("info", tab).row end,
    CurrentColumn = function() return rpc("info", tab).column end,
    Selection = function() return rpc("selection", tab).text end,
    MatchIndex = function() return state.match_index end,
    IgnoreCase = function() return state.ignore_case end,
    IgnoreEscape = function() return state.ignore_escape end,
    Synchronous = function() return true end,
  }
  local setters = {
    IgnoreCase = function(value)
      if type(value) ~= "boolean" then
        error("IgnoreCase requires a boolean", 3)
      end
      state.ignore_case = value
    end,
    IgnoreEscape = function(value)
      if type(value) ~= "boolean" then
        error("IgnoreEscape requires a boolean", 3)
      end
      state.ignore_escape = value
    end,
    Synchronous = function(value)
      if value ~= true then
        error("Lua prompt waits always use synchronous buffered capture", 3)
      end
    end,
  }
  local methods = {}

  function methods.Send(_, text)
    if type(text) ~= "string" then
      error("Send requires a UTF-8 string", 2)
    end
    mark()
    if not rpc("send", tab, { text = text }).sent then
      raise("Session is not connected")
    end
  end

  function methods.SendBytes(_, data)
    if type(data) ~= "string" then
      error("SendBytes requires a byte string", 2)
    end
    mark()
    if not rpc("send.bytes", tab, { base64 = native.base64(data) }).sent then
      raise("Session is not connected")
    end
  end

  function methods.WaitForString(_, text, timeout, caseInsensitive, milliseconds)
    local strings = check_strings(text, 2)
    timeout = check_timeout(timeout, 2)
    if milliseconds then
      timeout = timeout / 1000
    end
    return wait(strings, timeout, caseInsensitive, false) ~= 0
  end

  function methods.WaitForStrings(_, strings, timeout, caseInsensitive, milliseconds)
    local list = check_strings(strings, 2)
    timeout = check_timeout(timeout, 2)
    if milliseconds then
      timeout = timeout / 1000
    end
    return wait(list, timeout, caseInsensitive, false)
  end

  function methods.ReadString(_, strings, timeout, caseInsensitive)
    local list = check_strings(strings, 2)
    timeout = check_timeout(timeout, 2)
    return wait(list, timeout, caseInsensitive, true)
  end

  function methods.Get2(_, top, left, bottom, right)
    return rpc("screen.region", tab, { top = top, left = left, bottom = bottom, right = right }).text
  end

  function methods.Get(_, top, left, bottom, right)
    local text = methods.Get2(nil, top, left, bottom, right)
    return (string.gsub(text, "\n", ""))
  end

  function methods.Clear()
    rpc("clear", tab)
  end

  function methods.SendSpecial(_, action)
    rpc("action", tab, { action = action })
  end

  function methods.WaitForCursor(_, timeout)
    timeout = check_timeout(timeout, 2)
    local deadline = nil
    if timeout > 0 then
      deadline = native.now() + timeout
    end
    local start = rpc("info", tab)
    if start.locked then
      raise("Session is locked")
    end
    while true do
      local info = rpc("info", tab)
      if info.locked then
        raise("Session is locked")
      end
      if info.row ~= start.row or info.column ~= start.column then
        return true
      end
      if deadline ~= nil and native.now() >= deadline then
        return false
      end
      if not info.active then
        raise("Session disconnected")
      end
      native.sleep(25)
    end
  end

  function methods.SendKeys(_, text)
    if type(text) ~= "string" then
      error("Send requires a UTF-8 string", 2)
    end
    local translated = string.gsub(text, "{(%u+)}", key_names)
    methods.Send(nil, translated)
  end

  return make_object(getters, setters, methods)
end

local function new_configuration(tab)
  local methods = {}
  function methods.GetOption(_, name)
    return rpc("config.get", tab, { key = name }).value
  end
  function methods.SetOption(_, name, value)
    rpc("config.set", tab, { key = name, value = value })
  end
  function methods.Save()
    rpc("profile.save", tab)
  end
  -- Set below, once Tab objects can be made.
  methods.ConnectInTab = nil
  return make_object({}, {}, methods), methods
end

local new_tab

local function connect_request(target)
  if type(target) == "string" then
    return { profileId = target }
  end
  return { profile = target }
end

local function new_session(tab)
  local config, config_methods = new_configuration(tab)
  function config_methods.ConnectInTab()
    return new_tab(rpc("clone", tab).id)
  end
  local getters = {
    Connected = function() return rpc("info", tab).connected end,
    Status = function() return rpc("info", tab).status end,
    Path = function() return rpc("info", tab).profileId or "" end,
    Logging = function() return rpc("info", tab).logging end,
    LogFileName = function() return config:GetOption("logPath") end,
    Config = function() return config end,
  }
  local setters = {
    LogFileName = function(value) config:SetOption("logPath", value) end,
  }
  local methods = {}
  function methods.Disconnect()
    rpc("disconnect", tab)
  end
  function methods.Connect(_, target)
    return new_tab(rpc("connect", nil, connect_request(target)).id)
  end
  methods.ConnectInTab = methods.Connect
  function methods.Log(_, enabled, append, raw)
    if enabled then
      rpc("config.set", tab, { key = "logAppend", value = append and true or false })
      rpc("config.set", tab, { key = "logRaw", value = raw and true or false })
      return rpc("log.start", tab).logging
    end
    rpc("log.stop", tab)
    return false
  end
  return make_object(getters, setters, methods)
end

new_tab = function(id)
  local screen = new_screen(id)
  local session = new_session(id)
  local getters = {
    id = function() return id end,
    Screen = function() return screen end,
    Session = function() return session end,
    Caption = function() return rpc("info", id).caption end,
    Index = function()
      local wanted = tostring(id)
      for i, entry in ipairs(rpc("tabs").tabs) do
        if entry.id == wanted then
          return i
        end
      end
      raise("Tab was closed")
    end,
  }
  local setters = {
    Caption = function(value) rpc("caption", id, { value = value }) end,
  }
  local methods = {}
  function methods.Activate()
    rpc("activate", id)
  end
  function methods.Clone()
    return new_tab(rpc("clone", id).id)
  end
  function methods.Close()
    rpc("close", id)
  end
  function methods.ConnectSftp()
    return new_tab(rpc("sftp", id).id)
  end
  function methods.ResetCaption()
    rpc("caption", id, { value = "" })
  end
  function methods.ZmodemUpload(_, files)
    if type(files) ~= "table" then
      files = { files }
    end
    return rpc("zmodem.upload", id, { files = files }).queued
  end
  function methods.ZmodemCancel()
    rpc("zmodem.cancel", id)
  end
  function methods.ZmodemActive()
    return rpc("zmodem.status", id).active
  end
  return make_object(getters, setters, methods)
end

local function new_arguments()
  local function script_args()
    local args = rawget(_G, "arg")
    if type(args) ~= "table" then
      return {}
    end
    return args
  end
  local getters = {
    Count = function() return #script_args() end,
  }
  local methods = {}
  function methods.GetArg(_, index)
    local args = script_args()
    local n = math.type(index) == "integer" and index or (type(index) == "number" and math.tointeger(index))
    if n == nil or n == false or n < 0 or n >= #args then
      error("Script argument index is out of range (zero-based)", 2)
    end
    return args[n + 1]
  end
  return make_object(getters, {}, methods)
end

local function new_clipboard()
  local getters = {
    Text = function() return rpc("clipboard.get").text end,
  }
  local setters = {
    Text = function(value) rpc("clipboard.set", nil, { text = value }) end,
  }
  return make_object(getters, setters, {})
end

-- A plain table of three functions; called with a colon as well, the table
-- itself is not taken for the first argument: the arguments move up by one.
local function new_dialog()
  local dialog = {}
  function dialog.MessageBox(message, title, ...)
    if message == dialog then
      message, title = title, ...
    end
    return rpc("dialog.message", nil, { message = tostring(message), title = title or "Script" }).button
  end
  function dialog.Prompt(message, title, default, password, ...)
    if message == dialog then
      message, title, default, password = title, default, password, ...
    end
    local reply = rpc("dialog.prompt", nil, {
      message = message,
      title = title or "Script",
      default = default or "",
      password = password and true or false,
    })
    return reply.text or "", reply.cancelled
  end
  function dialog.FileOpenDialog(title, ...)
    if title == dialog then
      title = ...
    end
    return rpc("dialog.file", nil, { title = title or "Open file" }).path or ""
  end
  return dialog
end

local function new_app()
  local arguments = new_arguments()
  local clipboard = new_clipboard()
  local dialog = new_dialog()
  local script_tab = nil
  local methods = {}

  function methods.GetScriptTab()
    if script_tab == nil then
      local id = os.getenv("KELVARAN_TAB")
      if id == nil or id == "" then
        id = os.getenv("FENWARY_TAB")
      end
      if id == nil or id == "" then
        id = rpc("info", "active").id
      end
      script_tab = new_tab(id)
    end
    return script_tab
  end

  function methods.GetActiveTab()
    return new_tab(rpc("info", "active").id)
  end

  function methods.GetTabCount()
    return #rpc("tabs").tabs
  end

  function methods.GetTab(_, index)
    local tabs = rpc("tabs").tabs
    local n = math.type(index) == "integer" and index or (type(index) == "number" and math.tointeger(index))
    if n == nil or n == false or n < 1 or n > #tabs then
      error("Tab index is out of range (one-based)", 2)
    end
    return new_tab(tabs[n].id)
  end

  function methods.GetProfiles()
    return rpc("profiles").sessions
  end

  function methods.Sleep(_, milliseconds)
    milliseconds = check_timeout(milliseconds, 2)
    local ok, message = native.sleep(milliseconds)
    if ok == nil then
      error(message, 2)
    end
  end

  function methods.Quit()
    rpc("quit")
  end

  local getters = {
    Version = function() return rpc("version").version end,
    Arguments = function() return arguments end,
    Clipboard = function() return clipboard end,
    Dialog = function() return dialog end,
    Screen = function() return methods.GetScriptTab().Screen end,
    Session = function() return methods.GetScriptTab().Session end,
  }
  return make_object(getters, {}, methods)
end

M.app = new_app()

return M
