-- Global functions in the style of SyncTERM's Lua scripting (send, expect,
-- screen, regex, bbs, ...) over the program's request interface, so scripts
-- written for that interface run unchanged. Loaded on the first read of one
-- of its global names, or with require "syncterm".

local native = rawget(_G, "__kelvaran_native")
if type(native) ~= "table" then
  error("Run this script from Kelvaran's Script menu", 0)
end
local api = require("kelvaran")
local rpc = api.rpc

local now = native.now
local strip = native.strip
local regex_find = native.regex_find
local base64 = native.base64

local PENDING_LIMIT = 1000000
local PENDING_KEEP = 500000
local SCAN_LIMIT = 4096
local HOLD_LIMIT = 64
local POLL = 0.05

local function env(suffix)
  for _, prefix in ipairs({"KELVARAN_", "FENWARY_"}) do
    local value = os.getenv(prefix .. suffix)
    if value ~= nil and value ~= "" then return value end
  end
  return nil
end

local function clamp(value, low, high)
  if value < low then return low end
  if value > high then return high end
  return value
end

local function whole(value)
  if type(value) == "number" then
    local n = math.tointeger(value)
    if n ~= nil then return n end
  end
  return value
end

-- The layer's state.
local state = {
  tab = nil,
  position = 0,
  pending = "",
  raw = false,
  timeout = 30,
  triggers = {},
  next_trigger = 1,
  scan = "",
  fetches = 0,
  gone = false,
}

state.tab = env("TAB")
if state.tab == nil then
  state.tab = tostring(rpc("info", "active").id)
end

local encoding = rpc("config.get", state.tab, {key = "encoding"})
local cp437_mode = type(encoding) == "table" and encoding.value == "CP437"

do
  local start = tonumber(env("STREAM_START"))
  if start == nil then start = rpc("info", state.tab).streamEnd end
  state.position = start
end

-- Code points of the bytes 0x80 to 0xFF of IBM code page 437.
local cp437_upper = {
  0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
  0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
  0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
  0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
  0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
  0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
  0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
  0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
  0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
  0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
  0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
  0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
  0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
  0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
  0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
  0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
}
local cp437_byte = {}
for index, code in ipairs(cp437_upper) do
  cp437_byte[code] = string.char(0x7F + index)
end

local function to_cp437(text)
  local out = {}
  for _, code in utf8.codes(text) do
    if code < 0x80 then
      out[#out + 1] = string.char(code)
    else
      out[#out + 1] = cp437_byte[code] or "?"
    end
  end
  return table.concat(out)
end

-- Text in the script's character set: CP437 bytes on a CP437 session.
local function convert(text)
  if cp437_mode and text:find("[\128-\255]") then
    local ok, converted = pcall(to_cp437, text)
    if ok then return converted end
  end
  return text
end

-- The part at the end of `text` that may be the start of an escape sequence
-- the next fetch completes, or nil.
local function unfinished_escape(text)
  local last = nil
  local from = 1
  while true do
    local at = text:find("\27", from, true)
    if at == nil then break end
    last = at
    from = at + 1
  end
  if last == nil then return nil end
  local tail = text:sub(last)
  if #tail >= HOLD_LIMIT then return nil end
  if tail == "\27" or tail == "\27(" or tail == "\27)" then return tail end
  if tail:find("^\27%[[\48-\63\32-\47]*$") then return tail end
  if tail:sub(1, 2) == "\27]" and not tail:find("\7", 3, true) then return tail end
  return nil
end

-- The length of UTF-8 text in UTF-16 units, the unit of stream positions:
-- one per character, two for a character beyond U+FFFF.
local function utf16_units(text)
  local _, starts = text:gsub("[^\128-\191]", "")
  local _, wide = text:gsub("[\240-\247]", "")
  return starts + wide
end

local function remove_escapes(text)
  text = strip(text)
  text = text:gsub("\27[()][%w]", "")
  text = text:gsub("\27[%w=><]", "")
  text = text:gsub("[\0-\7\11\12\14-\31]", "")
  return text
end

local function find_in(text, what, mode)
  if mode == "regex" then
    return regex_find(text, what)
  elseif mode == "lua" then
    return text:find(what)
  end
  local s, e = text:find(what, 1, true)
  return s, e
end

local function run_triggers(new)
  if #state.triggers == 0 then return end
  state.scan = state.scan .. new
  if #state.scan > SCAN_LIMIT then state.scan = state.scan:sub(-SCAN_LIMIT) end
  local fired = true
  while fired do
    fired = false
    for _, trigger in ipairs(state.triggers) do
      local found = table.pack(find_in(state.scan, trigger.text, trigger.mode))
      local s, e = found[1], found[2]
      -- A match must hold at least one byte: an empty one would fire again
      -- and again without ever shrinking the window.
      if s ~= nil and e >= s then
        local text = state.scan:sub(s, e)
        state.scan = state.scan:sub(e + 1)
        trigger.fn(text, table.unpack(found, 3, found.n))
        fired = true
        break
      end
    end
  end
end

-- Takes what has arrived since the position (waiting up to `wait` seconds
-- for something when given) into pending; true when text came.
local function fetch(wait)
  local values = {position = state.position}
  if wait ~= nil then values.wait = wait end
  local reply = rpc("stream", state.tab, values)
  if type(reply) ~= "table" then return false end
  local text = reply.text
  if type(text) ~= "string" or text == "" then return false end
  local held = nil
  if not state.raw then held = unfinished_escape(text) end
  local last = tonumber(reply["end"]) or state.position
  if held ~= nil then
    text = text:sub(1, #text - #held)
    last = last - utf16_units(held)
  end
  state.position = last
  if text == "" then return false end
  if not state.raw then text = remove_escapes(text) end
  text = convert(text)
  state.pending = state.pending .. text
  if #state.pending > PENDING_LIMIT then state.pending = state.pending:sub(-PENDING_KEEP) end
  state.fetches = state.fetches + 1
  run_triggers(text)
  return true
end

local function check_connected()
  local info = rpc("info", state.tab)
  if type(info) == "table" and info.active == true then return true end
  if state.gone then
    io.stdout:write("Connection closed - script stopped.\n")
    io.stdout:flush()
    os.exit(0, true)
  end
  state.gone = true
  return false
end

local function wait_for(check, timeout)
  if timeout == nil then timeout = state.timeout end
  if timeout == false then timeout = 0 end
  timeout = tonumber(timeout) or 0
  local deadline = nil
  if timeout > 0 then deadline = now() + timeout end
  fetch(nil)
  while true do
    local result = table.pack(check())
    if result[1] ~= nil then return table.unpack(result, 1, result.n) end
    if not check_connected() then
      fetch(nil)
      result = table.pack(check())
      if result[1] ~= nil then return table.unpack(result, 1, result.n) end
      return nil, "disconnected"
    end
    if deadline ~= nil and now() >= deadline then return nil, "timeout" end
    local wait = POLL
    if deadline ~= nil then wait = clamp(deadline - now(), 0.001, POLL) end
    fetch(wait)
  end
end

local function expect_arguments(...)
  local count = select("#", ...)
  local args = table.pack(...)
  local timeout = nil
  if count > 0 then
    local last = args[count]
    if type(last) == "number" or last == false then
      timeout = last
      count = count - 1
    end
  end
  local list
  if count == 1 and type(args[1]) == "table" then
    list = args[1]
  else
    list = {}
    for i = 1, count do list[i] = args[i] end
  end
  if #list == 0 then error("expect needs at least one string", 3) end
  return list, timeout
end

local function make_expect(finder)
  return function(...)
    local list, timeout = expect_arguments(...)
    local function check()
      local best = nil
      for index = 1, #list do
        local found = table.pack(finder(state.pending, tostring(list[index])))
        if found[1] ~= nil and (best == nil or found[1] < best.found[1]) then
          best = {index = index, found = found}
        end
      end
      if best == nil then return nil end
      local s, e = best.found[1], best.found[2]
      local text = state.pending:sub(s, e)
      rawset(_G, "before", state.pending:sub(1, s - 1))
      rawset(_G, "matched", text)
      state.pending = state.pending:sub(e + 1)
      return best.index, text, table.unpack(best.found, 3, best.found.n)
    end
    return wait_for(check, timeout)
  end
end

local function plain_find(text, what)
  local s, e = text:find(what, 1, true)
  return s, e
end

expect = make_expect(plain_find)
waitfor = expect
expect_pattern = make_expect(function(text, what) return text:find(what) end)
expect_regex = make_expect(function(text, what) return regex_find(text, what) end)

function must_expect(...)
  local result = table.pack(expect(...))
  if result[1] == nil then error("must_expect: " .. tostring(result[2]), 2) end
  return table.unpack(result, 1, result.n)
end

function readline(timeout)
  return wait_for(function()
    local feed = state.pending:find("\n", 1, true)
    if feed == nil then return nil end
    local line = state.pending:sub(1, feed - 1):gsub("\r", "")
    state.pending = state.pending:sub(feed + 1)
    return line
  end, timeout)
end

function quiet(seconds, timeout)
  seconds = tonumber(seconds) or 1
  local since = now()
  local seen = state.fetches
  return wait_for(function()
    if state.fetches ~= seen then
      seen = state.fetches
      since = now()
    end
    if now() - since >= seconds then return true end
    return nil
  end, timeout)
end

function sleep(seconds)
  seconds = tonumber(seconds) or 0
  local finish = now() + seconds
  repeat
    local left = finish - now()
    if left > 0 then fetch(clamp(left, 0.001, POLL)) else fetch(nil) end
    if state.gone then check_connected() end
  until now() >= finish
end

function idle()
  while check_connected() do fetch(POLL) end
  fetch(nil)
end

function set_timeout(seconds)
  state.timeout = tonumber(seconds) or 0
end

function on(text, fn, mode)
  local id = state.next_trigger
  state.next_trigger = id + 1
  state.triggers[#state.triggers + 1] = {id = id, text = tostring(text), fn = fn, mode = mode or "plain"}
  return id
end

function off(id)
  for index, trigger in ipairs(state.triggers) do
    if trigger.id == id then
      table.remove(state.triggers, index)
      return true
    end
  end
  return false
end

function send(...)
  local data = table.concat({...})
  if data == "" then return end
  rpc("send.bytes", state.tab, {base64 = base64(data)})
end

function sendln(...)
  send(table.concat({...}) .. "\r")
end

function screen(row)
  local info = rpc("info", state.tab)
  local number = type(row) == "number" and math.tointeger(row) or nil
  local rows = tonumber(info.rows) or 0
  if number == nil or number < 1 or number > rows then return nil end
  local reply = rpc("screen.region", state.tab, {top = number, bottom = number, left = 1, right = info.columns})
  local text = tostring(reply.text or ""):gsub("%s+$", "")
  return convert(text)
end

function screen_size()
  local info = rpc("info", state.tab)
  return whole(info.columns), whole(info.rows)
end

function cursor()
  local info = rpc("info", state.tab)
  return whole(info.column), whole(info.row)
end

function buffer()
  fetch(nil)
  return state.pending
end

function clear()
  state.pending = ""
end

function raw(flag)
  state.raw = not not flag
end

function connected()
  return check_connected()
end

function disconnect()
  rpc("disconnect", state.tab)
end

function quit()
  rpc("disconnect", state.tab)
  os.exit(0, true)
end

_G.now = function() return now() end

local answers = rawget(_G, "syncterm_answers")
if type(answers) ~= "table" then answers = {} end

-- The next pre-set answer of that kind: true and the answer, or false.
local function preset(kind)
  local list = answers[kind]
  if type(list) == "table" and #list > 0 then return true, table.remove(list, 1) end
  return false
end

function message(text)
  if preset("message") then return end
  rpc("dialog.message", nil, {message = tostring(text), title = "Script"})
end

function input(title, default, hidden)
  local given, answer = preset("input")
  if given then
    if answer == false then return nil end
    if answer == "" then return default or "" end
    return answer
  end
  local reply = rpc("dialog.prompt", nil, {
    message = tostring(title),
    title = "Script",
    default = default or "",
    password = hidden == true,
  })
  if reply.cancelled then return nil end
  return reply.text
end

function confirm(question)
  local given, answer = preset("confirm")
  if given then return not not answer end
  local reply = rpc("dialog.confirm", nil, {message = tostring(question), title = "Script"})
  return reply.yes
end

function log(...)
  local parts = table.pack(...)
  local texts = {}
  for i = 1, parts.n do texts[i] = tostring(parts[i]) end
  io.stdout:write(table.concat(texts, " "), "\n")
  io.stdout:flush()
end

do
  local function option(key)
    local reply = rpc("config.get", state.tab, {key = key})
    if type(reply) == "table" then return reply.value end
    return nil
  end
  local port = option("port")
  local port_number = math.tointeger(tonumber(port) or false)
  bbs = {
    name = option("name"),
    address = option("host"),
    port = port_number ~= nil and port_number or port,
    user = option("username"),
    conn_type = option("protocol"),
    password = nil,
    syspass = nil,
  }
end

do
  local args = rawget(_G, "arg")
  if type(args) == "table" then script_path = args[0] else script_path = nil end
end

regex = {
  find = function(text, expression, start)
    return regex_find(text, expression, start)
  end,
  match = function(text, expression, start)
    local found = table.pack(regex_find(text, expression, start))
    if found[1] == nil then return nil end
    if found.n <= 2 then return text:sub(found[1], found[2]) end
    return table.unpack(found, 3, found.n)
  end,
}

print = log
before = nil
matched = nil

return {loaded = true}
