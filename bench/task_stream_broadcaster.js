// The node peer of bench/task-stream-compare.sh: the same road as qvcenter's task streams, on the
// same wire. A hub port takes the agent's packets (frame: 0xAA, little-endian length of the whole
// frame, type; strings as length and bytes), answers the handshake and turns each task event into
// a "status_update" server-sent event written to every subscriber of that task; an HTTP port
// takes the submission (202 with the id) and the subscriptions (/api/tasks/subscribe?id=).
// Usage: node bench/task_stream_broadcaster.js HTTPPORT HUBPORT
"use strict";
const http = require("http");
const net = require("net");

const [httpPort, hubPort] = process.argv.slice(2).map(Number);
const tasks = new Map();
let taskCount = 0;

function sse(name, data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

function onTaskEvent(taskId, type, text) {
  const task = tasks.get(taskId);
  if (!task) return;
  let payload;
  try {
    payload = text ? JSON.parse(text) : {};
  } catch {
    payload = text;
  }
  task.events.push(text);
  const event = { seq: ++task.seq, at: Date.now(), type };
  if (payload && typeof payload.id === "string" && payload.id) event.id = payload.id;
  event.data = payload;
  const frame = sse("status_update", JSON.stringify(event));
  for (const res of task.subscribers) res.write(frame);
}

net
  .createServer((socket) => {
    socket.setNoDelay(true);
    let buffer = Buffer.alloc(0);
    socket.on("data", (bytes) => {
      buffer = buffer.length ? Buffer.concat([buffer, bytes]) : bytes;
      let at = 0;
      while (buffer.length - at >= 9) {
        if (buffer[at] !== 0xaa) return socket.destroy();
        const length = buffer.readUInt32LE(at + 1);
        if (buffer.length - at < length) break;
        const type = buffer.readInt32LE(at + 5);
        if (type === 1) {
          const reply = Buffer.alloc(9);
          reply[0] = 0xaa;
          reply.writeUInt32LE(9, 1);
          reply.writeInt32LE(2, 5);
          socket.write(reply);
        } else if (type === 1107) {
          let p = at + 9;
          const field = () => {
            const size = buffer.readInt32LE(p);
            const text = buffer.toString("utf8", p + 4, p + 4 + size);
            p += 4 + size;
            return text;
          };
          const taskId = field();
          const eventType = field();
          onTaskEvent(taskId, eventType, field());
        }
        at += length;
      }
      buffer = buffer.subarray(at);
    });
    socket.on("error", () => {});
  })
  .listen(hubPort, "127.0.0.1");

http
  .createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname === "/api/tasks") {
      let body = "";
      req.on("data", (bytes) => (body += bytes));
      req.on("end", () => {
        JSON.parse(body);
        const id = "t" + ++taskCount;
        tasks.set(id, { seq: 0, events: [], subscribers: [] });
        const reply = JSON.stringify({ id, state: "TASK_STATE_SUBMITTED" });
        res.writeHead(202, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(reply) });
        res.end(reply);
      });
      return;
    }
    const task = url.pathname === "/api/tasks/subscribe" && tasks.get(url.searchParams.get("id"));
    if (!task) {
      res.writeHead(404);
      return res.end();
    }
    res.socket.setNoDelay(true);
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    task.subscribers.push(res);
    res.on("close", () => task.subscribers.splice(task.subscribers.indexOf(res), 1));
    res.write(sse("task", JSON.stringify({ id: url.searchParams.get("id"), state: "TASK_STATE_WORKING" })));
  })
  .listen(httpPort, "127.0.0.1");
