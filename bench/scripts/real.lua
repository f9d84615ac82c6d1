-- real.lua -- the loop of real.kvs in Lua's doubles (no 6-byte rounding).
local x, s = 1.0, 0.0
for i = 1, 1000000 do
  x = x * 0.999999 + 0.5
  s = s + x / 3.0
end
print(string.format("%.2f", s))
