-- wrk: GET / with the cookie of a live session, over and over, every
-- connection with a session of its own (see sessions.lua). Run as
--   VELMORA_BENCH_SESSIONS=FILE wrk -t T -c C ... URL -s page.lua
-- The same run against nginx serving the same page: nginx echoes the cookie.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local shared = require("sessions")

function setup(thread)
  shared.assign(thread)
end

local pool, by_cookie
local requests = {}
unexpected = 0

function init(args)
  local list
  list, pool, by_cookie = shared.mine()
  for _, s in ipairs(list) do
    requests[s] = wrk.format("GET", "/", { ["Cookie"] = "sid=" .. s.cookie })
  end
end

function request()
  return requests[shared.take(pool, by_cookie)]
end

function response(status, headers, body)
  local s = shared.owner(headers, by_cookie)
  if status ~= 200 or not s then
    unexpected = unexpected + 1
  end
  if s then
    pool[#pool + 1] = s
  end
end

function done(summary, latency, requests)
  shared.report(summary, latency)
end
