-- append.lua -- appends one character 200,000 times, writes the length.
local s = ""
for i = 1, 200000 do s = s .. "x" end
print(#s)
