local names = {}
for _, name in ipairs({"expect", "expect_pattern", "expect_regex", "must_expect", "waitfor", "readline",
    "quiet", "sleep", "idle", "set_timeout", "on", "off", "send", "sendln", "screen", "screen_size", "cursor",
    "buffer", "clear", "raw", "connected", "disconnect", "quit", "now", "message", "input", "confirm", "log",
    "bbs", "script_path", "regex", "before", "matched"}) do
  names[name] = true
end
setmetatable(_G, {__index = function(globals, name)
  if names[name] then
    setmetatable(globals, nil)
    require("syncterm")
    return rawget(globals, name)
  end
  return nil
end})
