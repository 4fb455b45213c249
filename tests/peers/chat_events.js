// Reads the server's page event stream with the npm "eventsource" client under a session token
// and prints the chat events it got (type and parsed data) as one JSON array, once an event whose
// data contains the end text has arrived.
// Usage: node chat_events.js <url> <token> <end text>
const { EventSource } = require(__dirname + "/node_modules/eventsource");

const [url, token, endText] = process.argv.slice(2);
const types = ["hello", "chat", "chat_delete", "chat_typing", "chat_bot_state", "chat_system", "channel"];
const got = [];
const es = new EventSource(url, {
  fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, "X-QV-Token": token } }),
});
const timer = setTimeout(() => {
  console.log(JSON.stringify({ timeout: true, got }));
  process.exit(1);
}, 30000);
for (const type of types) {
  es.addEventListener(type, (e) => {
    got.push({ type: e.type, data: JSON.parse(e.data) });
    if (e.data.includes(endText)) {
      es.close();
      clearTimeout(timer);
      console.log(JSON.stringify(got));
    }
  });
}
