-- What the wrk scripts share. The sessions are made beforehand by
-- scripts/bench_http.py and listed one a line in the file named by
-- VELMORA_BENCH_SESSIONS ("cookie<TAB>event post body"); each wrk thread gets
-- as many of them as it has connections. A session is sent on one connection
-- at a time: a thread takes a free session for each request and gets it back
-- with the response, known by the session cookie the response sets (every
-- answer of Velmora sets it; nginx is told to echo it). So every connection
-- always carries a session of its own, and no session has two requests at once.
local sessions = {}

local function load(path)
  local f = assert(io.open(path, "r"), "cannot read " .. path)
  for line in f:lines() do
    local cookie, post = line:match("^([^\t]*)\t(.*)$")
    if cookie then
      sessions[#sessions + 1] = { cookie = cookie, post = post }
    end
  end
  f:close()
  assert(#sessions > 0, path .. " lists no session")
end

local threads = {}
local handed = 0

-- Runs in wrk's main state once for each thread, before the thread starts:
-- gives it VELMORA_BENCH_PER_THREAD sessions of its own (its connections), as
-- "cookie\tpost" lines.
local function assign(thread)
  local count = tonumber(os.getenv("VELMORA_BENCH_PER_THREAD") or "1")
  if #sessions == 0 then
    load(assert(os.getenv("VELMORA_BENCH_SESSIONS"), "VELMORA_BENCH_SESSIONS is not set"))
  end
  local mine = {}
  for _ = 1, count do
    local s = sessions[handed % #sessions + 1]
    handed = handed + 1
    mine[#mine + 1] = s.cookie .. "\t" .. s.post
  end
  thread:set("assigned", table.concat(mine, "\n"))
  -- wrk calls the first thread's request() once before the run, to check what
  -- it returns, and never sends that request; the thread must not give a
  -- session out for it.
  thread:set("check_call", #threads == 0)
  threads[#threads + 1] = thread
end

-- In a thread: its sessions, each {cookie=, post=}, and a pool of the free ones.
local function mine()
  local list, pool, by_cookie = {}, {}, {}
  for line in (assigned .. "\n"):gmatch("([^\n]*)\n") do
    local cookie, post = line:match("^([^\t]*)\t(.*)$")
    local s = { cookie = cookie, post = post }
    list[#list + 1] = s
    pool[#pool + 1] = s
    by_cookie[cookie] = s
  end
  return list, pool, by_cookie
end

-- In a thread's request(): the session to send on. wrk's check call (see
-- assign) gets one that stays in the pool, and so does every request while the
-- pool is empty, which it is only after a response that named no session of
-- ours lost one: the same spare session each time. The second result is true
-- for such a session, which is not the request's own.
local spare
local function take(pool, by_cookie)
  if check_call then
    check_call = false
    return by_cookie[next(by_cookie)], true
  end
  local s = table.remove(pool)
  if s then
    return s, false
  end
  spare = spare or by_cookie[next(by_cookie)]
  return spare, true
end

-- The session a response belongs to, by the cookie it sets.
local function owner(headers, by_cookie)
  local set = headers["Set-Cookie"]
  if not set then
    return nil
  end
  return by_cookie[set:match("^sid=([^;]*)")]
end

-- wrk's own figures, one "wrk KEY VALUE" line each, for scripts/bench_http.py.
local function report(summary, latency, unexpected)
  local e = summary.errors
  io.write(string.format("wrk requests %d\n", summary.requests))
  io.write(string.format("wrk duration_us %d\n", summary.duration))
  io.write(string.format("wrk bytes %d\n", summary.bytes))
  io.write(string.format("wrk errors_connect %d\n", e.connect))
  io.write(string.format("wrk errors_read %d\n", e.read))
  io.write(string.format("wrk errors_write %d\n", e.write))
  io.write(string.format("wrk errors_status %d\n", e.status))
  io.write(string.format("wrk errors_timeout %d\n", e.timeout))
  local bad = 0
  for _, thread in ipairs(threads) do
    bad = bad + thread:get("unexpected")
  end
  io.write(string.format("wrk errors_unexpected %d\n", bad))
  io.write(string.format("wrk p50_us %d\n", latency:percentile(50)))
  io.write(string.format("wrk p99_us %d\n", latency:percentile(99)))
end

return { assign = assign, mine = mine, take = take, owner = owner, report = report, threads = threads }
