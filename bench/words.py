import re
import sys
# Split a 5 MB text into words (runs of ASCII letters) with one character class and count them.
# The text: one line of words, numbers and punctuation, repeated (the argument: its length).
line = "alpha beta 12345 gamma, delta (series) block:word value; cell node 987 scan/load print [func] make #append\n"
size = int(sys.argv[1]) if len(sys.argv) > 1 else 5000000
text = line * (size // len(line))
print(len(text), len(re.findall(r"[A-Za-z]+", text)))
