-- sieve.lua -- the primes below 4,000 by a sieve of Eratosthenes over a
-- boolean array, 400 rounds; writes the count of the last round (550).
local count = 0
local composite = {}
for round = 1, 400 do
  for i = 2, 3999 do composite[i] = false end
  count = 0
  for i = 2, 3999 do
    if not composite[i] then
      count = count + 1
      local j = i + i
      while j <= 3999 do
        composite[j] = true
        j = j + i
      end
    end
  end
end
print(count)
