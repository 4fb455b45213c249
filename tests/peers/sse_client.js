// Reads a server-sent-events stream with the npm "eventsource" client and prints every event it
// got as one JSON array, once an event with the data "end" has arrived.
// Usage: node sse_client.js <url> [event type ...]
const { EventSource } = require(__dirname + "/node_modules/eventsource");

const url = process.argv[2];
const types = ["message", ...process.argv.slice(3)];
const got = [];
const es = new EventSource(url);
const timer = setTimeout(() => {
  console.log(JSON.stringify({ timeout: true, got }));
  process.exit(1);
}, 10000);
for (const type of types) {
  es.addEventListener(type, (e) => {
    got.push({ type: e.type, data: e.data, id: e.lastEventId });
    if (e.data === "end") {
      es.close();
      clearTimeout(timer);
      console.log(JSON.stringify(got));
    }
  });
}
