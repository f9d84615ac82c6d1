-- record.lua -- the shape of page code: a function takes a user record (a
-- table, passed by reference), updates a field and returns a string,
-- 200,000 times; writes the call count and the total length returned.
local function describe(r, n)
  r.calls = r.calls + 1
  if r.security > n then return r.name .. "!" else return "guest" end
end

local u = { name = "Alice Smith", calls = 0, security = 10 }
local total = 0
for i = 1, 200000 do
  local line = describe(u, i % 20)
  total = total + #line
end
print(u.calls .. " " .. total)
