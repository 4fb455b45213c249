#!/usr/bin/env bash
# Reading a large xlsx (about 50 MB on disk) and a 500-page docx: ours (bench/QvDocumentBench.cpp,
# QvDocument::open and text()) beside xlsx2csv and pandoc -t plain, each writing the text to
# /dev/null. The sides run in turn, round after round, on the same core; the table gives the
# median wall time and peak memory. The documents are written first by openpyxl and python-docx.
# Usage: bench/document-compare.sh [--quick] [rounds, default 3]
# (--quick makes a 5 MB workbook and a 50-page document.)
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=3
. bench/compare-common.sh
rounds=${1:-$rounds}
build_bench QvDocumentBench
ours="$build/bench/QvDocumentBench"
work=$bench_work
rows=$([ "$quick" = 1 ] && echo 100000 || echo 1000000)
pages=$([ "$quick" = 1 ] && echo 50 || echo 500)

"$py" - "$work" "$rows" "$pages" << 'PY'
import datetime, os, random, sys
import docx, openpyxl
work, rows, pages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "数据", "报告", "value", "sheet", "cell", "row"]
wb = openpyxl.Workbook(write_only=True)
for s in range(2):
    ws = wb.create_sheet("Sheet%d" % (s + 1))
    ws.append(["id", "name", "amount", "when", "note"])
    for i in range(rows // 2):
        ws.append([i, rng.choice(words) + str(i), rng.random() * 1000,
                   datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 2000),
                   " ".join(rng.choice(words) for _ in range(6))])
wb.save(os.path.join(work, "big.xlsx"))
d = docx.Document()
for p in range(pages):
    d.add_heading("Chapter %d" % (p + 1), 1)
    for _ in range(8):
        d.add_paragraph(" ".join(rng.choice(words) for _ in range(40)))
    t = d.add_table(rows=3, cols=3)
    for r in range(3):
        for c in range(3):
            t.cell(r, c).text = rng.choice(words)
    d.add_page_break()
d.save(os.path.join(work, "big.docx"))
PY
echo "xlsx: $(du -m "$work/big.xlsx" | cut -f1) MB, docx: $(du -m "$work/big.docx" | cut -f1) MB, $pages pages"

# run SIDE CASE COMMAND...: one timed run; wall seconds and peak resident memory of the child.
run() {
  local side=$1 case=$2
  shift 2
  read -r wall rss < <("$py" -c '
import os, subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
if status != 0:
    sys.exit("%s failed" % sys.argv[1])
print(time.monotonic() - start, usage.ru_maxrss)
' "${on_bench[@]}" "$@")
  record "$case" "$side" "lat s" "$wall"
  record "$case" "$side" "rss MiB" "$((rss / 1024))"
}

for _ in $(seq "$rounds"); do
  run ours xlsx "$ours" "$work/big.xlsx"
  run xlsx2csv xlsx xlsx2csv -a "$work/big.xlsx"
  run ours docx "$ours" "$work/big.docx"
  run pandoc docx pandoc -t plain "$work/big.docx"
done
print_table ours "document readers beside xlsx2csv and pandoc -t plain"
