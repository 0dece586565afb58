// KafkaJS 2.2.4 against the library's mock cluster (ravlin_mock_harness):
//   node mock_clients.js produce <bootstrap> <topic> <count>
//       1000 keyed messages in batches (acks all); a NOT_LEADER the test
//       injected on Produce is retried without loss
//   node mock_clients.js group <bootstrap> <topic> <group> <count>
//       two consumers read <count> messages, each exactly once, and commit;
//       one leaves (LeaveGroup 3) and a new member resumes from the commits
// Prints "OK <detail>" and exits 0, or "FAIL <why>" and exits 1.
const { Kafka, logLevel } = require('kafkajs');

function fail(why) {
  console.log('FAIL ' + why);
  process.exit(1);
}

function client(bootstrap, id) {
  return new Kafka({ clientId: id, brokers: bootstrap.split(','), logLevel: logLevel.ERROR,
                     retry: { initialRetryTime: 100, retries: 8 } });
}

async function produce(bootstrap, topic, count) {
  const p = client(bootstrap, 'producer').producer({ allowAutoTopicCreation: false });
  await p.connect();
  for (let i = 0; i < count; i += 100) {
    const messages = [];
    for (let j = i; j < Math.min(count, i + 100); j++) messages.push({ key: 'key-' + j, value: 'value-' + j });
    await p.send({ topic, acks: -1, messages });
  }
  await p.disconnect();
  console.log('OK sent ' + count);
}

async function consumeInto(kafka, group, topic, seen, dups, until) {
  const c = kafka.consumer({ groupId: group, sessionTimeout: 10000, heartbeatInterval: 500 });
  await c.connect();
  await c.subscribe({ topic, fromBeginning: true });
  await c.run({
    eachMessage: async ({ message }) => {
      const k = message.key.toString();
      if (seen.has(k)) dups.push(k);
      seen.add(k);
      if (until()) until.resolve();
    },
  });
  return c;
}

async function group(bootstrap, topic, groupId, count) {
  const kafka = client(bootstrap, 'consumer');
  const seen = new Set();
  const dups = [];
  let resolve;
  const done = new Promise((r) => (resolve = r));
  const until = () => seen.size >= count;
  until.resolve = resolve;
  const a = await consumeInto(kafka, groupId, topic, seen, dups, until);
  const b = await consumeInto(kafka, groupId, topic, seen, dups, until);
  const timer = setTimeout(() => fail('read ' + seen.size + ' of ' + count), 90000);
  await done;
  clearTimeout(timer);
  // Commits are made as the batches end; leave once they are in (LeaveGroup 3).
  await new Promise((r) => setTimeout(r, 1500));
  await a.disconnect();
  await b.disconnect();
  if (dups.length) fail(dups.length + ' messages read twice, e.g. ' + dups[0]);
  // A new member resumes from the commits: the group's offsets are the ends.
  const admin = kafka.admin();
  await admin.connect();
  const ends = await admin.fetchTopicOffsets(topic);
  const committed = await admin.fetchOffsets({ groupId, topics: [topic] });
  await admin.disconnect();
  for (const e of ends) {
    const c = committed[0].partitions.find((p) => p.partition === e.partition);
    if (!c || c.offset !== e.offset) fail('partition ' + e.partition + ' committed ' + (c && c.offset) + ', end ' + e.offset);
  }
  const late = new Set();
  const lateDups = [];
  const c = await consumeInto(kafka, groupId, topic, late, lateDups, () => false);
  await new Promise((r) => setTimeout(r, 4000));
  await c.disconnect();
  if (late.size) fail('the new member read ' + late.size + ' committed messages again');
  console.log('OK read ' + seen.size);
}

(async () => {
  const [mode, ...args] = process.argv.slice(2);
  if (mode === 'produce') await produce(args[0], args[1], +args[2]);
  else if (mode === 'group') await group(args[0], args[1], args[2], +args[3]);
  else fail('unknown mode ' + mode);
  process.exit(0);
})().catch((e) => fail(e.stack || String(e)));
