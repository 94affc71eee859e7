-- Split a 5 MB text into words (runs of ASCII letters) with one character class and count them.
-- The text: one line of words, numbers and punctuation, repeated (the argument: its length).
local line = "alpha beta 12345 gamma, delta (series) block:word value; cell node 987 scan/load print [func] make #append\n"
local size = tonumber(arg[1] or "5000000")
local text = string.rep(line, size // #line)
local n = 0
for _ in string.gmatch(text, "[A-Za-z]+") do n = n + 1 end
print(#text, n)
