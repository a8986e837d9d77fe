// Follows the host's event stream with the npm eventsource client and prints
// one JSON line per happening, each connection with the Last-Event-ID it
// sent. Ends when its standard input closes. A cursor, when given, is sent as
// Last-Event-ID until the client has an id of its own. Each reply is read
// after a "retry: 50" field, so a reconnect comes in 50 ms instead of the
// client's default 3 seconds.
//   node host-events-client.mjs <node_modules folder> <events URL> <token> [cursor]
const [modules, url, token, cursor] = process.argv.slice(2);
const { EventSource } = await import(new URL('eventsource/dist/index.js', `file://${modules}/`).href);

const out = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);
const quickRetry = new TextEncoder().encode('retry: 50\n\n');

const withQuickRetry = (response) => {
  if (!response.body) return response;
  const reader = response.body.getReader();
  let first = true;
  const body = new ReadableStream({
    async pull(controller) {
      if (first) {
        first = false;
        controller.enqueue(quickRetry);
        return;
      }
      const { value, done } = await reader.read();
      if (done) controller.close();
      else controller.enqueue(value);
    },
    cancel: (reason) => reader.cancel(reason),
  });
  return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
};

const source = new EventSource(url, {
  fetch: async (input, init) => {
    const headers = { ...(cursor ? { 'Last-Event-ID': cursor } : {}), ...init.headers, Authorization: `Bearer ${token}` };
    out({ kind: 'connect', lastEventId: headers['Last-Event-ID'] ?? null });
    return withQuickRetry(await fetch(input, { ...init, headers }));
  },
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
