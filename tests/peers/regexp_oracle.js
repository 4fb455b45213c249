#!/usr/bin/env node
// Runs every case of the regular-expression corpus through node's RegExp and prints the
// expected results as JSON: compile failures, and for each subject and start offset the
// match with byte offsets of UTF-8 text (node's UTF-16 indexes converted).
// Usage: node regexp_oracle.js > ../fixtures/regexp/node-results.json
'use strict';

const flagBits = { g: 1, i: 2, m: 4, s: 8, u: 16, y: 32, v: 256 };

function flagsOf(text) {
    let bits = 0;
    for (const f of text) bits |= flagBits[f];
    return bits;
}

// UTF-16 index -> UTF-8 byte offset, -1 inside a surrogate pair.
function offsetTable(s) {
    const table = new Array(s.length + 1).fill(-1);
    let bytes = 0;
    for (let i = 0; i < s.length;) {
        table[i] = bytes;
        const cp = s.codePointAt(i);
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        i += cp > 0xFFFF ? 2 : 1;
    }
    table[s.length] = bytes;
    return table;
}

function byteToIndex(table, offset) {
    const i = table.indexOf(offset);
    if (i < 0) throw new Error('start offset ' + offset + ' is not a code point boundary');
    return i;
}

const corpus = require('./regexp_corpus.js');
const results = [];
for (const group of corpus.cases) {
    const flags = group.flags || '';
    const entry = { pattern: group.pattern, flags, bits: flagsOf(flags), runs: [] };
    let re = null;
    try {
        // g makes exec start at lastIndex; the engine under test stores it without effect.
        re = new RegExp(group.pattern, flags.replace('g', '') + 'dg');
    } catch (e) {
        entry.error = true;
    }
    if (!entry.error) {
        for (const subject of group.subjects || []) {
            const table = offsetTable(subject);
            for (const start of group.starts || [0]) {
                if (start > Buffer.byteLength(subject)) continue;
                re.lastIndex = byteToIndex(table, start);
                const m = re.exec(subject);
                const run = { subject, start, matched: m !== null };
                if (m) {
                    run.captures = m.indices.map(p => (p ? [table[p[0]], table[p[1]]] : null));
                    if (run.captures.some(p => p && (p[0] < 0 || p[1] < 0))) run.unmappable = true;
                }
                entry.runs.push(run);
            }
        }
    }
    results.push(entry);
}
// One case per line keeps the fixture's diffs readable.
process.stdout.write('{"node": ' + JSON.stringify(process.version) + ', "results": [\n'
    + results.map(entry => JSON.stringify(entry)).join(',\n') + '\n]}\n');
