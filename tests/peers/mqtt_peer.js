// MQTT peers for the tests, built on the npm "mqtt" package. Each line printed is one observation.
//   node mqtt_peer.js will PORT              connects with a retained QoS 1 will on w/x, then drops
//                                            its socket without DISCONNECT
//   node mqtt_peer.js subscribe PORT JSON    one SUBSCRIBE of the filters {filter: qos}; prints the
//                                            granted codes ("granted 0,2,128")
//   node mqtt_peer.js roundtrip PORT         subscribes r/+ with QoS 2, publishes r/1 with QoS 2,
//                                            prints what comes back ("message r/1 2 hi")
'use strict';
const mqtt = require('mqtt');

const say = (line) => process.stdout.write(line + '\n');
const [mode, port, arg] = process.argv.slice(2);
const url = `mqtt://127.0.0.1:${port}`;
const base = { reconnectPeriod: 0, connectTimeout: 30000, protocolVersion: 4 };

function fail(err) {
  say(`error ${err && err.message}`);
  process.exit(1);
}

if (mode === 'will') {
  const client = mqtt.connect(url, {
    ...base,
    clientId: 'node-will',
    will: { topic: 'w/x', payload: Buffer.from('bye'), qos: 1, retain: true },
  });
  client.on('error', fail);
  client.on('connect', () => {
    say('connected');
    client.stream.destroy();
    setTimeout(() => process.exit(0), 100);
  });
} else if (mode === 'subscribe') {
  const client = mqtt.connect(url, { ...base, clientId: 'node-sub' });
  client.on('error', fail);
  client.on('connect', () => {
    const filters = {};
    for (const [topic, qos] of Object.entries(JSON.parse(arg))) filters[topic] = { qos };
    // Read off the SUBACK itself: the library reports a refused filter only as an error.
    client.on('packetreceive', (packet) => {
      if (packet.cmd !== 'suback') return;
      say(`granted ${packet.granted.join(',')}`);
      client.end(false, () => process.exit(0));
    });
    client.subscribe(filters, () => {});
  });
} else if (mode === 'roundtrip') {
  const client = mqtt.connect(url, { ...base, clientId: 'node-rt' });
  client.on('error', fail);
  client.on('message', (topic, payload, packet) => {
    say(`message ${topic} ${packet.qos} ${payload.toString()}`);
    client.end(false, () => process.exit(0));
  });
  client.on('connect', () => {
    client.subscribe('r/+', { qos: 2 }, (err) => {
      if (err) fail(err);
      client.publish('r/1', 'hi', { qos: 2 });
    });
  });
} else {
  fail(new Error(`unknown mode ${mode}`));
}
