-- The Lua benchmark program's work: tables, strings and arithmetic, SCALE
-- times over; answers a 32-bit checksum of everything it computed.
local sum = 0
local function mix(v)
  sum = (sum * 31 + v) & 0xFFFFFFFF
end

-- Arithmetic: integers, floats and the math library.
local function arithmetic(n)
  local a, b = 0, 1
  for i = 1, n do
    a, b = b, (a + b) % 1000000007
  end
  mix(a)
  local x = 0.0
  for i = 1, n do
    x = x + math.sqrt(i) * 0.5 - math.floor(i / 3) + (i % 7) / 8
  end
  mix(math.floor(x))
  local inside = 0
  for py = 0, 23 do
    for px = 0, 39 do
      local cr, ci = px / 20 - 1.5, py / 12 - 1.0
      local zr, zi, k = 0.0, 0.0, 0
      while k < 30 and zr * zr + zi * zi < 4.0 do
        zr, zi = zr * zr - zi * zi + cr, 2 * zr * zi + ci
        k = k + 1
      end
      inside = inside + k
    end
  end
  mix(inside)
end

-- Tables: arrays, records, a sieve, sorting with a comparison, a hash of
-- string keys, objects with a metatable.
local Vec = {}
Vec.__index = Vec
function Vec.new(x, y) return setmetatable({x = x, y = y}, Vec) end
function Vec.__add(a, b) return Vec.new(a.x + b.x, a.y + b.y) end
function Vec:dot(o) return self.x * o.x + self.y * o.y end

local function tables(n)
  local sieve, primes = {}, 0
  for i = 2, n do sieve[i] = true end
  for i = 2, n do
    if sieve[i] then
      primes = primes + 1
      for j = i * i, n, i do sieve[j] = false end
    end
  end
  mix(primes)
  local items = {}
  for i = 1, n // 4 do
    items[i] = {id = i, weight = (i * 7919) % 1009, name = "item" .. (i % 97)}
  end
  table.sort(items, function(p, q)
    if p.weight ~= q.weight then return p.weight < q.weight end
    return p.id > q.id
  end)
  for i = 1, #items, 13 do mix(items[i].id) end
  local counts = {}
  for i = 1, #items do
    local k = items[i].name
    counts[k] = (counts[k] or 0) + items[i].weight
  end
  local keys = {}
  for k in pairs(counts) do keys[#keys + 1] = k end
  table.sort(keys)
  for _, k in ipairs(keys) do mix(counts[k] % 65536) end
  local acc = Vec.new(0, 0)
  for i = 1, n // 8 do
    acc = acc + Vec.new(i % 5, i % 3)
  end
  mix(acc:dot(Vec.new(3, 7)))
  local queue = {}
  for i = 1, 200 do table.insert(queue, i) end
  local drained = 0
  while #queue > 0 do drained = drained + table.remove(queue, 1) end
  mix(drained)
end

-- Strings: building, formatting, patterns, substitution, bytes.
local function strings(n)
  local parts = {}
  for i = 1, n // 10 do
    parts[#parts + 1] = string.format("%d:%s=%.3f", i, string.rep("ab", i % 4), i / 7)
  end
  local text = table.concat(parts, ";")
  mix(#text)
  local found = 0
  for a, b in text:gmatch("(%d+):(a?b?)") do found = found + #a + #b end
  mix(found)
  local upper = text:sub(1, 2000):upper():gsub("AB", "x")
  mix(#upper)
  local h = 5381
  for i = 1, #text, 3 do h = (h * 33 + text:byte(i)) & 0xFFFFFFFF end
  mix(h)
  local words = {}
  for w in ("the quick brown fox jumps over the lazy dog "):rep(n // 100 + 1):gmatch("%a+") do
    words[w] = (words[w] or 0) + 1
  end
  mix(words.the + words.fox * 3)
  local s = 0
  for i = 1, n // 10 do
    local line = tostring(i * 3) .. "," .. tostring(i * 0.25)
    local p, q = line:match("^(%d+),([%d%.]+)$")
    s = s + tonumber(p) + math.floor(tonumber(q))
  end
  mix(s)
end

-- A coroutine producing what another loop consumes.
local function coroutines(n)
  local producer = coroutine.wrap(function()
    for i = 1, n do coroutine.yield(i * i % 1000) end
    return -1
  end)
  local total = 0
  while true do
    local v = producer()
    if v < 0 then break end
    total = total + v
  end
  mix(total)
end

for round = 1, SCALE do
  arithmetic(2000)
  tables(4000)
  strings(1500)
  coroutines(1000)
  mix(round)
end
return sum
