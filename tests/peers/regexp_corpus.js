// Patterns and subjects of the differential regular-expression test. Each case is compiled
// with its flags (g i m s u y v); every subject is matched from every start byte offset.
'use strict';
const r = String.raw;
const words = ['', 'a', 'abc', 'xabcx', 'aaa', 'ab\nab', 'A1_b2', 'hello world', 'foo.bar', 'aAbB'];

const cases = [
    // literals and alternation
    { pattern: 'abc', subjects: words },
    { pattern: 'a|b|c', subjects: ['', 'xyz', 'zzc', 'ba'] },
    { pattern: 'ab|a', subjects: ['ab', 'a', 'xa'] },
    { pattern: 'a|ab', subjects: ['ab'] },
    { pattern: '', subjects: ['', 'abc'] },
    { pattern: '|a', subjects: ['a'] },
    { pattern: 'a||b', subjects: ['b'] },
    { pattern: r`foo\.bar`, subjects: ['foo.bar', 'fooxbar'] },
    // classes and class escapes
    { pattern: '[abc]+', subjects: ['xxbcay', 'xyz'] },
    { pattern: '[^abc]+', subjects: ['abcxyzabc', 'abc'] },
    { pattern: '[a-z0-9_]+', subjects: ['  hello_42 ', '!!'] },
    { pattern: '[]', subjects: ['', 'a', '\n'] },
    { pattern: '[^]', subjects: ['\n', '\r', '\u2029', ''] },
    { pattern: r`[\d-z]+`, subjects: ['1-z9', 'abc'] },
    { pattern: r`[a-\d]+`, subjects: ['a-5', 'b'] },
    { pattern: r`[\w-]+`, subjects: ['ab-cd e'] },
    { pattern: r`[-a]+`, subjects: ['--a-b'] },
    { pattern: r`[a-]+`, subjects: ['--a-b'] },
    { pattern: r`[\]]`, subjects: [']', 'a'] },
    { pattern: r`[\b]`, subjects: ['\b', 'b'] },
    { pattern: r`[\B]`, subjects: ['B', 'b'] },
    { pattern: r`[\cA]`, subjects: ['\x01', 'A'] },
    { pattern: r`[\c1]`, subjects: ['\x11', 'c'] },
    { pattern: r`[\c_]`, subjects: ['\x1f'] },
    { pattern: r`[\c*]+`, subjects: ['c*\\', 'x'] },
    { pattern: r`\c*`, subjects: ['\\c', '\\cc', 'c'] },
    { pattern: r`\cj`, subjects: ['\n'] },
    { pattern: r`\d+`, subjects: ['abc 123 456', 'none', '\u0663'] },
    { pattern: r`\D+`, subjects: ['12ab34'] },
    { pattern: r`\s+`, subjects: ['a \t\n\u00a0\u2003\ufeffb', 'ab', '\u0085', '\u180e'] },
    { pattern: r`\S+`, subjects: ['  ab  '] },
    { pattern: r`\w+`, subjects: ['!! héllo_1 !!', 'é'] },
    { pattern: r`\W+`, subjects: ['ab!@#cd', 'é'] },
    { pattern: r`[\s\S]+`, subjects: ['a\nb'] },
    { pattern: r`[^\d\s]+`, subjects: ['12 ab 34'] },
    { pattern: r`[\D]+`, subjects: ['12ab34'] },
    { pattern: r`[é-ü]+`, subjects: ['aéöüz', 'e'] },
    { pattern: r`[\u00e0-\u00ff]+`, subjects: ['xàÿy'] },
    { pattern: r`[\x41-\x43]+`, subjects: ['ABCD'] },
    { pattern: r`[\0]`, subjects: ['\0', '0'] },
    { pattern: r`[\01]`, subjects: ['\x01', '1'] },
    { pattern: r`[\8]`, subjects: ['8'] },
    { pattern: r`[b-a]` },
    { pattern: r`[z-a]`, flags: 'u' },
    { pattern: r`[\d-z]`, flags: 'u' },
    // escapes
    { pattern: r`\x41\u0042\103`, subjects: ['ABC'] },
    { pattern: r`\x4`, subjects: ['x4', 'A'] },
    { pattern: r`\u004`, subjects: ['u004'] },
    { pattern: r`\u{2}`, subjects: ['uu', 'u'] },
    { pattern: r`\u{41}`, flags: 'u', subjects: ['A'] },
    { pattern: r`\u{110000}`, flags: 'u' },
    { pattern: r`\x`, subjects: ['x'] },
    { pattern: r`\q`, subjects: ['q'] },
    { pattern: r`\q`, flags: 'u' },
    { pattern: r`\-`, flags: 'u' },
    { pattern: r`[\-]`, flags: 'u', subjects: ['-'] },
    { pattern: r`\/\^\$\.\*\+\?\(\)\[\]\{\}\|`, flags: 'u', subjects: ['/^$.*+?()[]{}|'] },
    { pattern: r`\0`, subjects: ['\0', '0'] },
    { pattern: r`\00`, subjects: ['\0'] },
    { pattern: r`\012`, subjects: ['\n'] },
    { pattern: r`\01`, flags: 'u' },
    { pattern: r`\0`, flags: 'u', subjects: ['\0'] },
    { pattern: r`\1`, subjects: ['\x01', '1'] },
    { pattern: r`\18`, subjects: ['\x018'] },
    { pattern: r`\377`, subjects: ['\xff'] },
    { pattern: r`\400`, subjects: ['\x200', ' 0'] },
    { pattern: r`\8\9`, subjects: ['89'] },
    { pattern: r`\1`, flags: 'u' },
    { pattern: r`\k`, subjects: ['k'] },
    { pattern: r`\k<x>`, subjects: ['k<x>'] },
    { pattern: r`\k<x>`, flags: 'u' },
    { pattern: r`\p{L}`, subjects: ['p{L}', 'x'] },
    { pattern: r`\P`, subjects: ['P'] },
    { pattern: r`\f\n\r\t\v`, subjects: ['\f\n\r\t\v'] },
    { pattern: r`a\sb`, subjects: ['a b', 'a\u3000b'] },
    { pattern: r`\ud83d\ude00`, flags: 'u', subjects: ['x😀y'] },
    { pattern: r`\u{1F600}+`, flags: 'u', subjects: ['😀😀!'] },
    { pattern: '😀', flags: 'u', subjects: ['a😀b'] },
    { pattern: '.', flags: 'u', subjects: ['😀'] },
    { pattern: '^.$', flags: 'u', subjects: ['😀', 'é', '€'] },
    { pattern: r`[😀-😂]+`, flags: 'u', subjects: ['a😁😂😃'] },
    { pattern: r`[^a]`, flags: 'u', subjects: ['😀'] },
    { pattern: r`[\u{10000}-\u{10FFFF}]`, flags: 'u', subjects: ['a😀'] },
    { pattern: r`[\uFFFF]`, flags: 'u', subjects: ['😀', '\uffff'] },
    { pattern: r`\W`, flags: 'u', subjects: ['a😀'] },
    { pattern: r`😀{2}`, flags: 'u', subjects: ['😀😀'] },
    { pattern: r`(?<=😀)a`, flags: 'u', subjects: ['😀a', 'ba'] },
    { pattern: r`\b`, flags: 'u', subjects: ['😀a'] },
    // anchors, multiline, dotAll
    { pattern: '^a', subjects: ['a', 'ba', 'b\na'] },
    { pattern: '^a', flags: 'm', subjects: ['b\na', 'b\ra', 'b\u2028a', 'b\u2029a', 'ba'] },
    { pattern: 'a$', subjects: ['a', 'a\n', 'ab'] },
    { pattern: 'a$', flags: 'm', subjects: ['a\nb', 'a\rb', 'a\u2028b', 'ab'] },
    { pattern: '^$', flags: 'm', subjects: ['a\n\nb', ''] },
    { pattern: '^', subjects: ['abc'], starts: [0, 1, 3] },
    { pattern: '$', subjects: ['abc'], starts: [0, 2] },
    { pattern: '.', subjects: ['\n', '\r', '\u2028', '\u2029', 'a', '\t'] },
    { pattern: '.', flags: 's', subjects: ['\n', '\r', '\u2028'] },
    { pattern: 'a.b', flags: 's', subjects: ['a\nb'] },
    { pattern: r`\bfoo\b`, subjects: ['a foo b', 'afoob', 'foo', 'éfooé'] },
    { pattern: r`\Bo\B`, subjects: ['foo', 'o'] },
    { pattern: r`\b`, subjects: ['', 'a', ' '] },
    { pattern: r`^\b$`, subjects: [''] },
    { pattern: r`a\b*`, subjects: ['a'] },
    { pattern: r`^*` },
    { pattern: r`a^b`, subjects: ['ab'] },
    { pattern: r`a$|b`, subjects: ['ab'] },
    // quantifiers
    { pattern: 'a*', subjects: ['', 'aaa', 'baaa'] },
    { pattern: 'a+', subjects: ['', 'aaa', 'baaa'] },
    { pattern: 'a?', subjects: ['', 'a'] },
    { pattern: 'a*?', subjects: ['aaa'] },
    { pattern: 'a+?', subjects: ['aaa'] },
    { pattern: 'a??', subjects: ['a'] },
    { pattern: 'a*b', subjects: ['aaab', 'b', 'aaa'] },
    { pattern: 'a*?b', subjects: ['aaab'] },
    { pattern: 'a{2}', subjects: ['a', 'aaa'] },
    { pattern: 'a{2,}', subjects: ['a', 'aaaaa'] },
    { pattern: 'a{2,3}', subjects: ['aaaaa'] },
    { pattern: 'a{2,3}?', subjects: ['aaaaa'] },
    { pattern: 'a{0}', subjects: ['a'] },
    { pattern: 'a{0,0}b', subjects: ['ab'] },
    { pattern: 'a{,3}', subjects: ['a{,3}', 'aaa'] },
    { pattern: 'a{2', subjects: ['a{2', 'aa'] },
    { pattern: 'a{2,1', subjects: ['a{2,1'] },
    { pattern: 'a{', subjects: ['a{'] },
    { pattern: 'a{x}', subjects: ['a{x}'] },
    { pattern: '{', subjects: ['{'] },
    { pattern: '}', subjects: ['}'] },
    { pattern: ']', subjects: [']'] },
    { pattern: '{1}' },
    { pattern: '{1,}' },
    { pattern: 'x{1}{2}' },
    { pattern: 'a**' },
    { pattern: 'a{2,1}' },
    { pattern: 'a{2', flags: 'u' },
    { pattern: 'a{', flags: 'u' },
    { pattern: '{', flags: 'u' },
    { pattern: '}', flags: 'u' },
    { pattern: ']', flags: 'u' },
    { pattern: '*a' },
    { pattern: '+' },
    { pattern: '?' },
    { pattern: 'a{99999999999}', subjects: ['a'] },
    { pattern: 'a{3,5}b', subjects: ['aab', 'aaab', 'aaaaaab'] },
    { pattern: '(ab){2}', subjects: ['ababab'] },
    { pattern: '(ab){2,}', subjects: ['abababx'] },
    { pattern: '(ab){1,2}?', subjects: ['abab'] },
    { pattern: '(?:ab){0,2}c', subjects: ['ababc', 'abababc'] },
    { pattern: '(a|b)*c', subjects: ['abbac'] },
    { pattern: '(a|b)+?c', subjects: ['abbac'] },
    { pattern: r`(?:a|())*`, subjects: ['aa'] },
    { pattern: '(a*)*', subjects: ['b', 'aa'] },
    { pattern: '(a*)+', subjects: ['b', 'aa'] },
    { pattern: '(a*?)*', subjects: ['aa'] },
    { pattern: '(a|)*b', subjects: ['aab'] },
    { pattern: '(?:a*)*b', subjects: ['aab', 'c'] },
    { pattern: '(a?)*?b', subjects: ['aab'] },
    { pattern: '(?:a?)+?', subjects: ['aa'] },
    { pattern: r`(?:(a)|b)+`, subjects: ['ab', 'ba'] },
    { pattern: r`(?:(a)|(b))+`, subjects: ['ab', 'aba'] },
    { pattern: r`(?:(a)|b){2}`, subjects: ['ab'] },
    { pattern: r`(?:(a)|b){2,3}`, subjects: ['abb'] },
    { pattern: r`(z)((a+)?(b+)?(c))*`, subjects: ['zaacbbbcac'] },
    { pattern: r`(a)?b`, subjects: ['b'] },
    { pattern: r`(.)*`, subjects: ['abc'] },
    { pattern: r`(\d+)\s*(\w+)`, subjects: ['12 apples', 'x'] },
    { pattern: r`.*foo`, subjects: ['xfooyfoo', 'no'] },
    { pattern: r`.*?foo`, subjects: ['xfooyfoo'] },
    { pattern: r`[a-c]{2,}d`, subjects: ['abcabd', 'ad'] },
    { pattern: r`\w{3}`, subjects: ['ab cde'] },
    { pattern: r`(?:\w\s){2}`, subjects: ['a b c'] },
    { pattern: r`^(?:a|ab)*c$`, subjects: ['abac', 'abab'] },
    { pattern: r`(a+)+b`, subjects: ['aaab', 'aaa'] },
    { pattern: r`^(a+)\1$`, subjects: ['aaaa', 'aaa'] },
    { pattern: r`x*y+$`, subjects: ['xxyyy', 'xyx'] },
    { pattern: r`\b\w+?\b`, subjects: ['ab cd'] },
    { pattern: r`(?=a)*a`, subjects: ['a'] },
    { pattern: r`(?=a){2}`, subjects: ['a'] },
    { pattern: r`(?=a)*`, flags: 'u' },
    { pattern: r`(?<=a)*` },
    // groups
    { pattern: '(a)(b)(c)', subjects: ['abc'] },
    { pattern: '(a)|b', subjects: ['b', 'a'] },
    { pattern: '((a)|b)+', subjects: ['ab'] },
    { pattern: '(?:a(b))', subjects: ['ab'] },
    { pattern: '(a', },
    { pattern: 'a)' },
    { pattern: '(?a)' },
    { pattern: '(?' },
    { pattern: '()', subjects: ['x'] },
    { pattern: '(?:)', subjects: ['x'] },
    { pattern: '(((((a)))))', subjects: ['a'] },
    { pattern: r`(?<year>\d{4})-(?<month>\d{2})`, subjects: ['on 2024-05-17'] },
    { pattern: r`(?<a>x)|(?<b>y)`, subjects: ['y'] },
    { pattern: r`(?<n>a)(?<n>b)` },
    { pattern: r`(?<ab` },
    { pattern: r`(?<>a)` },
    { pattern: r`(?<a>a` },
    { pattern: r`(?<\u0061>a)\k<a>`, subjects: ['aa'] },
    { pattern: r`(?<π>a)\k<π>`, subjects: ['aa'] },
    { pattern: r`(?<a>.)\k<a>`, subjects: ['xyy'] },
    { pattern: r`\k<a>(?<a>b)`, subjects: ['b'] },
    { pattern: r`(?<a>.)\k<b>` },
    { pattern: r`(?<a>.)\k` },
    { pattern: r`(?<a>.)\k<a` },
    { pattern: r`(?<a>.)\k<a>`, flags: 'i', subjects: ['xX'] },
    // back references
    { pattern: r`(a)\1`, subjects: ['aa', 'aA', 'ab'] },
    { pattern: r`(a)\1`, flags: 'i', subjects: ['aA', 'Aa'] },
    { pattern: r`(a)\1`, flags: 'iu', subjects: ['aA'] },
    { pattern: r`(\w+)\s\1`, subjects: ['hello hello', 'hello world'] },
    { pattern: r`\1(a)`, subjects: ['a'] },
    { pattern: r`(a)|\1b`, subjects: ['b'] },
    { pattern: r`(a\1)`, subjects: ['a'] },
    { pattern: r`(?:(a)|b)\1`, subjects: ['b', 'aa'] },
    { pattern: r`(a)\2`, subjects: ['a\x02'] },
    { pattern: r`(a)\10`, subjects: ['a\x08'] },
    { pattern: r`(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10`, subjects: ['abcdefghijj'] },
    { pattern: r`(é)\1`, subjects: ['éé', 'éE'] },
    { pattern: r`(a)\2`, flags: 'u' },
    { pattern: r`(.)(?!\1).`, subjects: ['aab', 'aa'] },
    // lookahead and lookbehind
    { pattern: r`a(?=b)`, subjects: ['ab', 'ac'] },
    { pattern: r`a(?!b)`, subjects: ['ab', 'ac'] },
    { pattern: r`(?=(a+))a*b\1`, subjects: ['baaabac'] },
    { pattern: r`(?=(a+?))(\1ab)`, subjects: ['aaab'] },
    { pattern: r`(?!(a))\1b`, subjects: ['b'] },
    { pattern: r`(?<=a)b`, subjects: ['ab', 'cb'] },
    { pattern: r`(?<!a)b`, subjects: ['ab', 'cb'] },
    { pattern: r`(?<=(a))b`, subjects: ['ab'] },
    { pattern: r`(?<=(\d+)(\d+))$`, subjects: ['1053'] },
    { pattern: r`(?<=\1(a))b`, subjects: ['aab'] },
    { pattern: r`(?<=(a)\1)b`, subjects: ['aab'] },
    { pattern: r`(?<=a(?=b)b)c`, subjects: ['abc'] },
    { pattern: r`(?<=^|,)\w+`, subjects: ['a,bc,d'] },
    { pattern: r`(?<=\$)\d+(\.\d*)?`, subjects: ['cost $10.50'] },
    { pattern: r`(?<!\d)\d{2}(?!\d)`, subjects: ['123 45 6'] },
    { pattern: r`(?<=ab|b)c`, subjects: ['bc', 'abc', 'xc'] },
    { pattern: r`(?<=a.)c`, subjects: ['abc', 'a\nc'] },
    { pattern: r`(?<=[a-c]+)d`, subjects: ['abcd'] },
    { pattern: r`(?<=a*?)b`, subjects: ['aab'] },
    { pattern: r`(?<=(a|ab))c`, subjects: ['abc'] },
    { pattern: r`(?<=é)x`, subjects: ['éx'] },
    { pattern: r`(?<=\b)a`, subjects: [' a'] },
    { pattern: r`(?=a)`, flags: 'u', subjects: ['a'] },
    { pattern: r`(?<a` },
    { pattern: r`(?<=a` },
    // ignore case, ASCII
    { pattern: 'abc', flags: 'i', subjects: ['ABC', 'aBc', 'xabc'] },
    { pattern: '[a-z]+', flags: 'i', subjects: ['HeLLo', '123'] },
    { pattern: '[^a-z]+', flags: 'i', subjects: ['HeLLo123'] },
    { pattern: '[A-Z]', flags: 'i', subjects: ['q'] },
    { pattern: '[^x]', flags: 'i', subjects: ['X', 'x', 'y'] },
    { pattern: r`[\W]`, flags: 'i', subjects: ['a', '!'] },
    { pattern: r`\W`, flags: 'i', subjects: ['a', '!'] },
    { pattern: r`[^\W]`, flags: 'i', subjects: ['a', '!'] },
    { pattern: '[Z-a]+', flags: 'i', subjects: ['z[]^_`A'] },
    { pattern: '[_-`]', flags: 'i', subjects: ['a', 'A', '_'] },
    { pattern: 'é', flags: 'i', subjects: ['é'] },
    { pattern: '[a-z]', flags: 'iu', subjects: ['Q'] },
    { pattern: '[^A-Z]', flags: 'iu', subjects: ['q', '1'] },
    { pattern: 'ABC', flags: 'iu', subjects: ['abc'] },
    { pattern: r`\x41`, flags: 'i', subjects: ['a'] },
    { pattern: r`[\x41-\x43]`, flags: 'i', subjects: ['b'] },
    { pattern: r`\bA`, flags: 'i', subjects: [' a'] },
    // sticky and start offsets
    { pattern: 'b', flags: 'y', subjects: ['ab', 'bb'], starts: [0, 1] },
    { pattern: 'a+', flags: 'y', subjects: ['aab'], starts: [0, 1, 2, 3] },
    { pattern: 'b', subjects: ['aéb'], starts: [0, 1, 3, 4] },
    { pattern: '', subjects: ['aéb'], starts: [0, 1, 3, 4] },
    { pattern: 'é', subjects: ['aéé'], starts: [0, 1, 3] },
    { pattern: r`^\w`, flags: 'm', subjects: ['ab\ncd'], starts: [0, 1, 3] },
    { pattern: r`\b\w`, subjects: ['ab cd'], starts: [1, 3] },
    { pattern: r`(?<=a)b`, subjects: ['ab'], starts: [1] },
    { pattern: 'x', flags: 'y', subjects: ['xxax'], starts: [0, 2, 3] },
    { pattern: 'a|b', flags: 'gy', subjects: ['ba'], starts: [0, 1] },
    // unicode mode strictness
    { pattern: r`\p{L}`, flags: 'u' },
    { pattern: r`\P{L}`, flags: 'u' },
    { pattern: r`\c1`, flags: 'u' },
    { pattern: r`[\c1]`, flags: 'u' },
    { pattern: r`\a`, flags: 'u' },
    { pattern: r`\x4`, flags: 'u' },
    { pattern: r`(?<=a)+`, flags: 'u' },
    { pattern: r`a{1,2}`, flags: 'u', subjects: ['aaa'] },
    { pattern: r`^[^]$`, flags: 'u', subjects: ['😀'] },
    { pattern: r`\u{1f600}`, flags: 'u', subjects: ['😀'] },
    { pattern: r`\ud83d\ude00`, flags: 'u', subjects: ['😀'] },
    { pattern: r`[\ud83d\ude00]`, flags: 'u', subjects: ['😀'] },
    { pattern: r`(?<\ud83d\ude00>a)`, subjects: ['a'] },
    // unicode sets mode
    { pattern: r`[(]`, flags: 'v' },
    { pattern: r`[&&]`, flags: 'v' },
    { pattern: r`[a-]`, flags: 'v' },
    { pattern: r`[a-c]+`, flags: 'v', subjects: ['xabcx'] },
    { pattern: r`\u{61}`, flags: 'v', subjects: ['a'] },
];

// Random patterns over a small alphabet, the same on every run (fixed seed).
function randomCases(count) {
    let seed = 20240517;
    const next = () => {
        seed = (seed + 0x6D2B79F5) | 0;
        let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pick = list => list[Math.floor(next() * list.length)];
    const quantifiers = ['', '', '', '*', '+', '?', '*?', '+?', '??', '{2}', '{0,2}', '{1,}', '{2,3}?'];
    const out = [];
    for (let n = 0; n < count; ++n) {
        let groups = 0, names = 0;
        const term = depth => {
            const simple = ['a', 'b', 'A', '.', '[ab]', '[^a]', '[a-c]', r`\d`, r`\w`, r`\s`, r`\W`, r`\n`];
            const roll = next();
            if (depth > 2 || roll < 0.45) return pick(simple) + pick(quantifiers);
            if (roll < 0.52) return pick(['^', '$', r`\b`, r`\B`]);
            if (roll < 0.58 && groups > 0) return '\\' + (1 + Math.floor(next() * groups)) + pick(quantifiers);
            if (roll < 0.61 && names > 0) return r`\k<n` + Math.floor(next() * names) + '>';
            const kind = pick(['(', '(', '(?:', '(?=', '(?!', '(?<=', '(?<!', 'named']);
            let open = kind;
            if (kind === '(') ++groups;
            if (kind === 'named') { open = '(?<n' + names++ + '>'; ++groups; }
            const body = alternation(depth + 1);
            const q = kind.startsWith('(?<') && kind !== 'named' ? '' : pick(quantifiers);
            return open + body + ')' + q;
        };
        const alternative = depth => {
            let text = '';
            const terms = 1 + Math.floor(next() * 3);
            for (let i = 0; i < terms; ++i) text += term(depth);
            return text;
        };
        const alternation = depth => {
            let text = alternative(depth);
            while (next() < 0.25) text += '|' + alternative(depth);
            return text;
        };
        const pattern = alternation(0);
        const flags = pick(['', '', 'i', 'm', 's', 'y', 'u', 'im', 'iu', 'ms']);
        const subjects = [];
        for (let i = 0; i < 6; ++i) {
            let subject = '';
            const length = Math.floor(next() * 9);
            for (let j = 0; j < length; ++j) subject += pick(['a', 'b', 'a', 'A', 'c', '1', ' ', '\n']);
            subjects.push(subject);
        }
        out.push({ pattern, flags, subjects, starts: flags.includes('y') ? [0, 1] : [0] });
    }
    return out;
}

module.exports = { cases: cases.concat(randomCases(800)) };
