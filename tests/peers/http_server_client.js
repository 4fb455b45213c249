// Drives an HTTP server on 127.0.0.1:<port> with node's own clients: an http keep-alive agent
// with one socket (requests queue and reuse it), one raw socket carrying pipelined requests, and
// many requests at once over many sockets.
'use strict';
const http = require('http');
const net = require('net');

const port = Number(process.argv[2]);

function viaAgent() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const sockets = new Set();
  const jobs = [];
  for (let i = 0; i < 8; i++) {
    const post = i % 2 === 1;
    jobs.push(new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, agent, path: '/n/' + i, method: post ? 'POST' : 'GET' }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(body));
      });
      req.on('socket', (s) => sockets.add(s));
      req.on('error', reject);
      req.end(post ? 'abcdef' : undefined);
    }));
  }
  return Promise.all(jobs).then((bodies) => {
    agent.destroy();
    return 'agent: ' + sockets.size + ' socket(s); ' + bodies.join(',');
  });
}

// Splits a byte stream into answers framed by Content-Length.
function parseAnswers(text) {
  const out = [];
  let at = 0;
  while (at < text.length) {
    const end = text.indexOf('\r\n\r\n', at);
    if (end < 0) break;
    const head = text.slice(at, end);
    const m = /\r\nContent-Length: (\d+)/i.exec(head);
    const length = m ? Number(m[1]) : 0;
    out.push(head.split(' ')[1] + ' ' + text.slice(end + 4, end + 4 + length));
    at = end + 4 + length;
  }
  return out;
}

function pipelined() {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    s.setEncoding('latin1');
    s.on('data', (d) => { data += d; });
    s.on('end', () => resolve('pipelined: ' + parseAnswers(data).join('|')));
    s.on('error', reject);
    s.write('GET /n/0 HTTP/1.1\r\nHost: x\r\n\r\n' +
            'POST /n/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello' +
            'GET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n' +
            'GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  });
}

// 128 requests at once over up to 32 keep-alive sockets; each answer must be its own.
function parallel() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
  const sockets = new Set();
  const jobs = [];
  for (let i = 0; i < 128; i++) {
    jobs.push(new Promise((resolve, reject) => {
      const body = 'x'.repeat(i);
      const req = http.request({ host: '127.0.0.1', port, agent, path: '/n/' + i, method: 'POST' }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve(text === 'POST ' + i + ' ' + i));
      });
      req.on('socket', (s) => sockets.add(s));
      req.on('error', reject);
      req.end(body);
    }));
  }
  return Promise.all(jobs).then((oks) => {
    agent.destroy();
    return 'parallel: ' + oks.filter((ok) => ok).length + ' ok over ' + (sockets.size <= 32 ? 'at most 32' : sockets.size) + ' sockets';
  });
}

viaAgent()
  .then((line) => { console.log(line); return pipelined(); })
  .then((line) => { console.log(line); return parallel(); })
  .then((line) => { console.log(line); })
  .catch((e) => { console.log('error: ' + e.message); process.exit(1); });
