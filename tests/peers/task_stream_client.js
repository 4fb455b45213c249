// Follows one task's event stream with the npm "eventsource" client and prints every event it got
// as one JSON array once the server ends the stream.
// Usage: node task_stream_client.js <url> <cookie>
const { EventSource } = require(__dirname + "/node_modules/eventsource");

const [url, cookie] = process.argv.slice(2);
const got = [];
const es = new EventSource(url, {
  fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, Cookie: cookie } }),
});
const timer = setTimeout(() => {
  console.log(JSON.stringify({ timeout: true, got }));
  process.exit(1);
}, 30000);
for (const type of ["task", "status_update", "task_end", "artifact_update", "deleted"]) {
  es.addEventListener(type, (e) => got.push({ type: e.type, data: e.data }));
}
// The end of the body is the end of the stream: the client would reconnect, so it stops here.
es.onerror = () => {
  if (got.length === 0) return;
  es.close();
  clearTimeout(timer);
  console.log(JSON.stringify(got));
};
