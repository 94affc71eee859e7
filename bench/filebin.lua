local src = arg[1] or "data/big.bin"
local out = "results/filebin.out"
local f = assert(io.open(src, "rb")); local a = f:read("a"); f:close()
f = assert(io.open(out, "wb")); f:write(a); f:close()
f = assert(io.open(out, "rb")); local b = f:read("a"); f:close()
os.remove(out)
print(#a, #b, a == b and "true" or "false")
