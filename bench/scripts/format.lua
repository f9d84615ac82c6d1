-- format.lua -- formats the integers 1 to 100 into a comma-separated line,
-- 1,000 times, and writes the last line. Built by concatenation, as the
-- script machine does it.
local line
for r = 1, 1000 do
  line = ""
  for i = 1, 100 do
    if i > 1 then line = line .. "," end
    line = line .. tostring(i)
  end
end
print(line)
