#!/usr/bin/env bash
# Reading two large workbooks (about 50 MB on disk each) and a 500-page docx: ours
# (bench/QvDocumentBench.cpp, QvDocument::readText; "records": QvDocument::open and text()) beside
# xlsx2csv and pandoc -t plain, each writing the text to /dev/null. The sides run in turn, round
# after round, on the same core; the table gives the median wall time and peak memory. openpyxl
# writes the first workbook (its strings inline), python-docx the document; the second workbook
# ("xlsx-sst") is written directly with zipfile, its text in a shared-string table as spreadsheet
# programs write it.
# Usage: bench/document-compare.sh [--quick] [rounds, default 3]
# (--quick makes 5 MB workbooks and a 50-page document.)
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
import datetime, os, random, sys, zipfile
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

# Shared strings: every name unique, the notes drawn from a pool of 100,000, dates styled.
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
strings, index = [], {}
def sst(text):
    if text not in index:
        index[text] = len(strings)
        strings.append(text)
    return index[text]
notes = [" ".join(rng.choice(words) for _ in range(5)) + " #%d" % i for i in range(100000)]
sheet = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet %s><sheetData>' % ns]
for r in range(1, rows + 1):
    sheet.append('<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d" t="s"><v>%d</v></c>'
                 '<c r="C%d"><v>%.6f</v></c><c r="D%d" s="1"><v>%d</v></c><c r="E%d" t="s"><v>%d</v></c></row>'
                 % (r, r, r, r, sst("%s %d" % (rng.choice(words), r)), r, rng.random() * 1000, r,
                    43831 + r % 2000, r, sst(rng.choice(notes))))
sheet.append("</sheetData></worksheet>")
table = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst %s count="%d" uniqueCount="%d">'
         % (ns, 2 * rows, len(strings))]
table += ["<si><t>%s</t></si>" % t for t in strings]
table.append("</sst>")
parts = {
    "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
        'package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
        'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/'
        'workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/><Override PartName="/xl/styles.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
        'package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/>'
        '</Relationships>' % rel,
    "xl/workbook.xml": '<?xml version="1.0" encoding="UTF-8"?><workbook %s xmlns:r="%s"><sheets>'
        '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>' % (ns, rel),
    "xl/_rels/workbook.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
        'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/worksheet" '
        'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/sharedStrings" '
        'Target="sharedStrings.xml"/><Relationship Id="rId3" Type="%s/styles" Target="styles.xml"/>'
        '</Relationships>' % (rel, rel, rel),
    "xl/styles.xml": '<?xml version="1.0" encoding="UTF-8"?><styleSheet %s><cellXfs count="2"><xf numFmtId="0"/>'
        '<xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>' % ns,
    "xl/sharedStrings.xml": "".join(table),
    "xl/worksheets/sheet1.xml": "".join(sheet),
}
with zipfile.ZipFile(os.path.join(work, "sst.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
with open(os.path.join(work, "sst.size"), "w") as f:
    f.write(str(len(parts["xl/sharedStrings.xml"].encode())))
PY
sst_mib=$(($(cat "$work/sst.size") >> 20))
echo "xlsx: $(du -m "$work/big.xlsx" | cut -f1) MB, xlsx-sst: $(du -m "$work/sst.xlsx" | cut -f1) MB" \
  "(shared strings $sst_mib MiB inflated), docx: $(du -m "$work/big.docx" | cut -f1) MB, $pages pages"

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
  run records xlsx "$ours" --records "$work/big.xlsx"
  run xlsx2csv xlsx xlsx2csv -a "$work/big.xlsx"
  run ours xlsx-sst "$ours" "$work/sst.xlsx"
  run records xlsx-sst "$ours" --records "$work/sst.xlsx"
  run xlsx2csv xlsx-sst xlsx2csv -a "$work/sst.xlsx"
  run ours docx "$ours" "$work/big.docx"
  run pandoc docx pandoc -t plain "$work/big.docx"
done
target xlsx "lat s" xlsx2csv ">=" 1
target xlsx-sst "lat s" xlsx2csv ">=" 1
# The peak within a small multiple (here at most 8) of the largest shared-string table.
target xlsx-sst "rss MiB" - "<" $((sst_mib * 8))
print_table ours "document readers beside xlsx2csv and pandoc -t plain"
