// Follows the host's event stream with the npm eventsource client and prints
// one JSON line per happening. Ends when its standard input closes. A cursor,
// when given, is sent as Last-Event-ID until the client has an id of its own.
//   node host-events-client.mjs <node_modules folder> <events URL> <token> [cursor]
const [modules, url, token, cursor] = process.argv.slice(2);
const { EventSource } = await import(new URL('eventsource/dist/index.js', `file://${modules}/`).href);

const out = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);
const source = new EventSource(url, {
  fetch: (input, init) =>
    fetch(input, {
      ...init,
      headers: { ...(cursor ? { 'Last-Event-ID': cursor } : {}), ...init.headers, Authorization: `Bearer ${token}` },
    }),
});
source.onopen = () => out({ kind: 'open' });
source.onerror = () => out({ kind: 'error' });
for (const type of ['request.state', 'request.progress', 'reply.draft', 'reply.block', 'notebook.usage']) {
  source.addEventListener(type, (event) =>
    out({ kind: 'event', type, id: event.lastEventId, data: JSON.parse(event.data) }));
}
process.stdin.on('end', () => {
  source.close();
  process.exit(0);
});
process.stdin.resume();
