local function clamp(x)
  if x > 100 then return 100 end
  return x
end
local n = tonumber(arg[1]) or 1000000
local s = 0
for i = 1, n do s = s + clamp(i) end
print(s)
