// Asks a NATS bus for a service as standard NATS tooling does, through
// nats.js's service client, and prints what it found as one JSON object:
//   node discover.cjs <server URL> <service name>
// {"ping":[every service],"pingNamed":[those of the name],
//  "info":[..],"stats":[..]}, info and stats asked of the first instance
// of the name by its id.
"use strict";
const { connect, RequestStrategy } = require("nats");

async function all(pending) {
  const found = [];
  for await (const answer of await pending) found.push(answer);
  return found;
}

async function main() {
  const [url, name] = process.argv.slice(2);
  if (!url || !name) throw new Error("usage: node discover.cjs <server URL> <service name>");
  const nc = await connect({ servers: url });
  // Every answer that comes within the wait is kept: the caller knows how
  // many services it started.
  const client = nc.services.client({ strategy: RequestStrategy.Timer, maxWait: 2000 });
  const result = { ping: await all(client.ping()), pingNamed: await all(client.ping(name)) };
  if (result.pingNamed.length === 0) throw new Error(`no service "${name}" answered`);
  const id = result.pingNamed[0].id;
  result.info = await all(client.info(name, id));
  result.stats = await all(client.stats(name, id));
  await nc.close();
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch((error) => {
  process.stderr.write(`discover: ${error.message}\n`);
  process.exit(1);
});
