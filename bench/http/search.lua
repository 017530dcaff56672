-- wrk: searches as a browser makes them, over and over: the event post of the
-- search button, then the GET of the page its 303 answer points to, every
-- connection with a session of its own (see sessions.lua). Run as
--   VELMORA_BENCH_SESSIONS=FILE wrk -t T -c C ... URL -s search.lua
-- A search's time runs from building its post to the end of its page's
-- response; done() prints the searches made and their percentiles, one
-- "search KEY VALUE" line each, beside wrk's own figures.
--
-- Paced: with VELMORA_BENCH_THREAD_RATE=R (searches a second, per wrk thread)
-- each thread starts its searches on a fixed schedule, one every 1/R s, on
-- whichever of its connections is free (wrk's delay() holds a connection until
-- the next start), whatever the answers' times. A search that starts late,
-- because every connection was still busy, is timed from the start it was
-- scheduled for, so a slow answer counts against every search queued behind it
-- (an open load, not a closed loop that slows down with the server).
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local shared = require("sessions")
local ffi = require("ffi")

ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } velmora_timespec;
  int clock_gettime(int clock, velmora_timespec* t);
]]
local now_ts = ffi.new("velmora_timespec")
local function now_us()
  ffi.C.clock_gettime(1, now_ts) -- CLOCK_MONOTONIC
  return tonumber(now_ts.tv_sec) * 1e6 + tonumber(now_ts.tv_nsec) / 1e3
end

function setup(thread)
  shared.assign(thread)
end

-- Per thread.
local pool, by_cookie
searches = 0
unexpected = 0
-- Search times in 10 µs steps; the last step holds everything from 1 s up.
histogram = {}
local kStep, kSteps = 10, 100000

function init(args)
  local list
  list, pool, by_cookie = shared.mine()
  for _, s in ipairs(list) do
    local headers = { ["Cookie"] = "sid=" .. s.cookie }
    s.get = wrk.format("GET", "/", headers)
    headers["Content-Type"] = "application/x-www-form-urlencoded"
    s.search = wrk.format("POST", "/", headers, s.post)
    s.posting = true
  end
end

-- Paced runs only: the sessions whose post has been answered, waiting for the
-- GET of their page; connections promised one of them by delay(); the
-- scheduled starts that connections were held for, oldest first.
local pace_us = tonumber(os.getenv("VELMORA_BENCH_THREAD_RATE") or "")
pace_us = pace_us and pace_us > 0 and 1e6 / pace_us or nil
local waiting, promised = {}, 0
local starts, first_start, last_start, next_start = {}, 1, 0, nil

local function paced_request()
  if check_call then
    return shared.take(pool, by_cookie).get
  end
  if promised > 0 and #waiting > 0 then
    promised = promised - 1
    return table.remove(waiting).get
  end
  local start
  if first_start <= last_start then
    start = starts[first_start]
    starts[first_start] = nil
    first_start = first_start + 1
  end
  local s = table.remove(pool)
  if not s then
    -- Every free session waits for its page: this connection takes one of those
    -- GETs, and the start it was held for goes to the next connection.
    if start then
      first_start = first_start - 1
      starts[first_start] = start
    end
    return table.remove(waiting).get
  end
  local now = now_us()
  s.started = (start and start < now) and start or now
  return s.search
end

if pace_us then
  -- Before each request of a connection: none for a waiting page's GET, else
  -- until the next scheduled start (wrk counts in whole milliseconds; a
  -- connection let go early starts its search then, and is timed from then).
  function delay()
    if #waiting > promised then
      promised = promised + 1
      return 0
    end
    local now = now_us()
    next_start = next_start or now
    local start = next_start
    next_start = next_start + pace_us
    last_start = last_start + 1
    starts[last_start] = start
    if start <= now then
      return 0
    end
    return math.floor((start - now) / 1000)
  end
end

function request()
  if pace_us then
    return paced_request()
  end
  local s, outside = shared.take(pool, by_cookie)
  if outside then
    return s.get
  end
  if s.posting then
    s.started = now_us()
    return s.search
  end
  return s.get
end

function response(status, headers, body)
  local s = shared.owner(headers, by_cookie)
  if not s then
    unexpected = unexpected + 1
    return
  end
  if s.posting then
    if status == 303 then
      s.posting = false
    else
      unexpected = unexpected + 1
    end
    if pace_us and not s.posting then
      waiting[#waiting + 1] = s
    else
      pool[#pool + 1] = s
    end
    return
  end
  pool[#pool + 1] = s
  s.posting = true
  if status ~= 200 then
    unexpected = unexpected + 1
    return
  end
  local step = math.floor((now_us() - s.started) / kStep)
  if step >= kSteps then step = kSteps - 1 end
  histogram[step] = (histogram[step] or 0) + 1
  searches = searches + 1
end

function done(summary, latency, requests)
  shared.report(summary, latency)
  local all, count = {}, 0
  for _, thread in ipairs(shared.threads) do
    count = count + thread:get("searches")
    for step, n in pairs(thread:get("histogram")) do
      all[step] = (all[step] or 0) + n
    end
  end
  local steps = {}
  for step in pairs(all) do steps[#steps + 1] = step end
  table.sort(steps)
  local function percentile(p)
    local want, seen = math.ceil(count * p), 0
    for _, step in ipairs(steps) do
      seen = seen + all[step]
      if seen >= want then return (step + 1) * kStep end
    end
    return 0
  end
  io.write(string.format("search count %d\n", count))
  io.write(string.format("search p50_us %d\n", percentile(0.50)))
  io.write(string.format("search p90_us %d\n", percentile(0.90)))
  io.write(string.format("search p99_us %d\n", percentile(0.99)))
end
