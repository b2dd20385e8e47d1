-- wrk script for bench/http_bench.mjs: every answer checked, the figures
-- as one JSON object on the last line of wrk's output.
--
--   wrk -t N -c N -s bench/wrk/report.lua URL -- get /calculator.html BYTES
--   wrk -t N -c N -s bench/wrk/report.lua URL -- press
--
-- "get": GETs of a static page; an answer is good when it is a 200 of
-- exactly BYTES bytes. "press": each thread starts a session of its own and
-- presses "+" on 2 and 3 again and again, following the page's track; an
-- answer is good when it is the page with 5 in the result field. Run it with
-- as many connections as threads: a thread's requests then alternate with
-- its answers, so the session's track is always the one just answered.
-- Every request asks for Connection: close, one connection per request,
-- unless the mode ends in "+keep" ("get+keep", "press+keep"): then each
-- connection is kept for request after request.

mode = "get"
local path, bytes
local step = "start"
local id, track
-- Globals, so that done() can read each thread's with thread:get().
good, bad, first_bad = 0, 0, nil

local agent = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
local base = { ["Connection"] = "close", ["Accept"] = "text/html", ["User-Agent"] = agent }

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  mode = args[1] or "get"
  if mode:sub(-5) == "+keep" then
    mode = mode:sub(1, -6)
    base["Connection"] = nil
  end
  path = args[2] or "/"
  bytes = tonumber(args[3] or "")
end

local function headers(extra)
  local h = {}
  for k, v in pairs(base) do h[k] = v end
  for k, v in pairs(extra or {}) do h[k] = v end
  return h
end

function request()
  if mode == "get" then
    return wrk.format("GET", path, headers())
  end
  if step == "start" then
    return wrk.format("GET", "/", headers())
  elseif step == "first" then
    return wrk.format("GET", path, headers())
  end
  local body = "IWEDIT1=2&IWEDIT2=3&IWEDIT3=&IW_Action=IWBUTTON1&IW_ActionParam="
  return wrk.format("POST", "/EXEC/" .. track .. "/" .. id,
    headers({ ["Content-Type"] = "application/x-www-form-urlencoded" }), body)
end

local function note(ok, why)
  if ok then
    good = good + 1
  else
    bad = bad + 1
    if not first_bad then first_bad = why end
  end
end

local function field3(body)
  return body:match('name="IWEDIT3"[^>]-value="([^"]*)"')
      or body:match('value="([^"]*)"[^>]-name="IWEDIT3"')
end

function response(status, hdrs, body)
  if mode == "get" then
    note(status == 200 and (not bytes or #body == bytes),
      "status " .. status .. ", " .. #body .. " bytes")
    return
  end
  if step == "start" then
    local location = hdrs["Location"] or hdrs["location"] or ""
    local p, sid = location:match("(/EXEC/0/([^?]+).*)$")
    if status ~= 302 or not p then
      note(false, "session start: status " .. status)
      return
    end
    path, id, step = p, sid, "first"
    return
  end
  local t = body:match("/EXEC/(%d+)/" .. (id or ""):gsub("%p", "%%%0"))
  if status ~= 200 or not t then
    note(false, "status " .. status .. ", no track in the page")
    step = "start"
    return
  end
  if step == "press" then
    local f3 = field3(body)
    note(f3 == "5", "result field " .. tostring(f3) .. " where 5 was due")
  end
  track, step = t, "press"
end

local function quote(s)
  return '"' .. tostring(s):gsub('[%c"\\]', function(c)
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end

function done(summary, latency, requests)
  local g, b, why = 0, 0, ""
  for _, t in ipairs(threads) do
    g = g + t:get("good")
    b = b + t:get("bad")
    local w = t:get("first_bad")
    if w and why == "" then why = w end
  end
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    '{"tool":"wrk","mode":%s,"requests":%d,"seconds":%.6f,"rps":%.3f,"good":%d,"bad":%d,' ..
    '"first_bad":%s,"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,' ..
    '"connect_errors":%d,"read_errors":%d,"write_errors":%d,"status_errors":%d,"timeouts":%d}\n',
    quote(threads[1] and threads[1]:get("mode") or "?"), summary.requests, seconds, summary.requests / seconds, g, b, quote(why),
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
