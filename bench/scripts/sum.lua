-- sum.lua -- sums 1 to 10,000,000 in a for loop and writes the sum
-- (Lua's integers are 64 bits: 50000005000000).
local s = 0
for i = 1, 10000000 do s = s + i end
print(s)
