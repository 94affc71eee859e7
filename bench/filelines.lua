local src = arg[1] or "data/lines.txt"
local out = "results/filelines.out"
local function read_lines(p)
  local t = {}
  for l in io.lines(p) do t[#t + 1] = l end
  return t
end
local a = read_lines(src)
local f = assert(io.open(out, "wb")); f:write(table.concat(a, "\n"), "\n"); f:close()
local b = read_lines(out)
os.remove(out)
local same = #a == #b
for i = 1, #a do if a[i] ~= b[i] then same = false break end end
print(#a, #b, same and "true" or "false")
