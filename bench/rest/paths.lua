-- wrk script for the REST benchmark: each thread cycles through the request
-- paths listed one per line in the file named by QV_BENCH_PATHS (all threads
-- start at different places), and the run ends with one JSON line of its
-- figures: requests per second, latency percentiles in microseconds, and
-- every error and non-2xx answer counted.
local paths = {}
local next_index = 1
local thread_count = 0

local function load(name)
  local list = {}
  for line in io.lines(name) do
    if #line > 0 then list[#list + 1] = line end
  end
  assert(#list > 0, "no paths in " .. name)
  return list
end

function setup(thread)
  thread_count = thread_count + 1
  thread:set("thread_no", thread_count)
end

function init(args)
  paths = load(os.getenv("QV_BENCH_PATHS"))
  next_index = ((thread_no or 1) - 1) * math.floor(#paths / 8) % #paths + 1
end

function request()
  local path = paths[next_index]
  next_index = next_index % #paths + 1
  return wrk.format("GET", path)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "duration_us": %d, "rps": %.1f, "p50_us": %d, "p90_us": %d, "p99_us": %d, ' ..
    '"max_us": %d, "non2xx": %d, "connect_errors": %d, "read_errors": %d, "write_errors": %d, ' ..
    '"timeouts": %d, "bytes": %d}\n',
    summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.status, e.connect, e.read, e.write, e.timeout, summary.bytes))
end
