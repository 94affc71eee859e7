#!/usr/bin/env bash
# Side-by-side benchmark: every implementation of a program must print the same
# answer (compared word by word) before any of them is timed.
#   ZEM=/abs/path/to/zem ./run_suite.sh [program...]    (no names: the whole suite)
set -euo pipefail
ZEM=${ZEM:+$(realpath "$ZEM")}                       # ZEM=path/to/zem adds a column
cd "$(dirname "$0")"
PY="/usr/bin/python3 -I"; LUA=lua5.4
RUNS=${RUNS:-10}
for tool in hyperfine $LUA gzip zstd; do
  command -v "$tool" >/dev/null || { echo "run_suite: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
declare -A ARGS=([fib]=27 [loop]=10000000 [loopfor]=10000000 [returns]=1000000 [strbuild]=1000000
                 [sortints]=1000000 [mapkeys]=1000000 [tokenise]=data/text.txt [json_rt]=data/doc.json
                 [bintrees]=16 [filebin]=data/big.bin [filelines]=data/lines.txt [words]=5000000)
ALL=(startup fib loop loopfor returns strbuild sortints mapkeys tokenise json_rt bintrees filebin filelines words deflate)
PROGRAMS=("$@"); [ ${#PROGRAMS[@]} -gt 0 ] || PROGRAMS=("${ALL[@]}")
for b in "${PROGRAMS[@]}"; do
  [ "$b" = deflate ] || [ "$b" = startup ] || [ -n "${ARGS[$b]:-}" ] || { echo "run_suite: no program $b (${ALL[*]})"; exit 1; }
done

# The inputs are deterministic; a run cut short must not leave a partial set behind.
if ! [ -f data/text.txt ] || ! [ -f data/doc.json ] || ! [ -f data/big.bin ] || ! [ -f data/lines.txt ]; then
  echo "generating data/ ..."
  rm -rf data/.partial
  $PY gen_data.py data/.partial
  mv data/.partial/text.txt data/.partial/doc.json data/.partial/big.bin data/.partial/lines.txt data/
  rmdir data/.partial
fi

rm -rf results; mkdir -p results
# start-up: the time to an empty program's end; for zem that includes the library's top level
if [[ " ${PROGRAMS[*]} " == *" startup "* ]]; then
  cmds=(-n "python" "$PY -c pass" -n "lua" "$LUA -e ''")
  [ -n "$ZEM" ] && cmds+=(-n "zem" "$ZEM startup.zem")
  echo "timing startup ..."
  hyperfine -N --warmup 5 --runs $((RUNS * 5)) --export-json results/startup.json "${cmds[@]}" >/dev/null
fi

for b in "${PROGRAMS[@]}"; do
  [ "$b" = deflate ] && continue
  [ "$b" = startup ] && continue
  a=${ARGS[$b]}
  cmds=(-n "python" "$PY $b.py $a" -n "lua" "$LUA $b.lua $a")
  ref=$($PY $b.py $a | tr -s ' \t' ' ')
  got=$($LUA $b.lua $a | tr -s ' \t' ' ')
  [ "$ref" = "$got" ] || { echo "MISMATCH $b: python=[$ref] lua=[$got]"; exit 1; }
  if [ -n "$ZEM" ] && [ -f "$b.zem" ]; then
    # integer! is 32-bit: a sum past 2147483647 becomes a float!, printed with ".0";
    # a whole float stands for the same integer.
    z=$(timeout 600 "$ZEM" "$b.zem" "$a" 2>&1 | tr -s ' \t' ' ' \
        | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^-?[0-9]+\.0$/) sub(/\.0$/, "", $i); print }') && zs=0 || zs=$?
    if [ "$zs" = 0 ] && [ "$ref" = "$z" ]; then
      cmds+=(-n "zem" "$ZEM $b.zem $a")
    else
      echo "zem: $b not timed, its answer differs or it failed (status $zs): python=[$ref] zem=[$z]"
    fi
  fi
  echo "timing $b ..."
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "results/$b.json" "${cmds[@]}" >/dev/null
done

# compression: reference tools, single thread, same levels
if [[ " ${PROGRAMS[*]} " == *" deflate "* ]]; then
  echo "timing deflate and zstd references ..."
  # Zem's side calls the coders from C++ (scripts cannot read files yet); it must give back the
  # same bytes (the CRC-32 after the round trip) before it is timed.
  CODEC=${ZEM:+$(dirname "$ZEM")/bench/zem-codec-bench}
  dcmds=(-n "gzip -6 (compress)" "gzip -6 -c -k data/big.bin" -n "python" "$PY deflate.py data/big.bin")
  if [ -n "$CODEC" ] && [ -x "$CODEC" ]; then
    if [ "$($PY deflate.py data/big.bin | cut -d' ' -f2)" = "$("$CODEC" data/big.bin | cut -d' ' -f2)" ]; then
      dcmds+=(-n "zem" "$CODEC data/big.bin")
    else
      echo "zem: deflate not timed, its round trip differs"
    fi
  fi
  hyperfine -N --warmup 1 --runs 5 --export-json results/deflate.json "${dcmds[@]}" >/dev/null
  gzip -6 -c data/big.bin > results/big.gz; zstd -q -3 -T1 -f data/big.bin -o results/big.zst
  hyperfine -N --warmup 1 --runs 5 --export-json results/zstd.json \
    -n "zstd -3 -T1 (compress)" "zstd -q -3 -T1 -c data/big.bin" \
    -n "zstd -d" "zstd -q -d -c results/big.zst" \
    -n "gzip -d" "gzip -d -c results/big.gz" >/dev/null
  # Our zstd encoder at levels 3 and 19 beside the tool (CPU seconds, one run each).
  zb=${ZEM:+$(dirname "$ZEM")/bench/zem-zstd-bench}
  if [ -n "$zb" ] && [ -x "$zb" ]; then
    echo "zstd encoder, levels 3 and 19, beside the zstd tool:"
    "$zb" data/big.bin 3 19 | tee results/zstd-encoder.txt
  fi
fi
$PY summarise.py results
if [[ " ${PROGRAMS[*]} " == *" deflate "* ]]; then
  $PY deflate_steps.py data/big.bin ${CODEC:+"$CODEC"}
fi
