// A scripted stand-in for the back-end results server, for the browser tests
// that need replies the demo back end never gives (hostile text, a search that
// answers only when the test says so).
//
// It speaks the chat protocol's framing: a request or a reply is STX, fields
// joined by FS, ETX, one byte per character. Each request is handed to the
// test's respond(request) function, which returns the reply's fields (or a
// promise of them); the fake appends the request's identifier (request field
// 0) as the reply's last field, as the exchange's echo test expects. The
// connection stays open until the client closes it.

import net from 'node:net';
import { once } from 'node:events';

const STX = '\x02';
const FS = '\x1c';
const ETX = '\x03';

export const BACKEND_PORT = 24150;

export function frame(fields) {
  return Buffer.from(STX + fields.join(FS) + ETX, 'latin1');
}

// Reply fields (without the echo) of an accepted login: at least 12 fields,
// status text in field 4, the access level in field 11.
export function loginReply({ status = 'ok', accessLevel = 'A1' } = {}) {
  const fields = new Array(12).fill('');
  fields[1] = '1';
  fields[4] = status;
  fields[11] = accessLevel;
  return fields;
}

// Reply fields (without the echo) of a type-5 patient list. Each row is
// [UR, "Surname,Given", "M 12/03/1950", address]; the count is 4 * rows + 2.
export function patientListReply(rows) {
  const fields = ['', '5', String(4 * rows.length + 2), '', ''];
  for (const row of rows) fields.push(...row);
  return fields;
}

// A manually opened gate: await gate.opened; the test calls gate.open().
export function gate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
}

// Waits until predicate(request) holds for a request received so far or later.
function requestWaiter(fake) {
  return (predicate) => {
    const seen = fake.requests.find(predicate);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => fake.waiters.push({ predicate, resolve }));
  };
}

// Starts the fake on address:24150. respond(request) gets
// { fields, keyword, id } and returns the reply fields without the echo.
// Returns { address, requests, waitForRequest(predicate), stop() }.
export async function startFakeBackend({ address, respond }) {
  const fake = { address, requests: [], waiters: [], sockets: new Set() };
  fake.waitForRequest = requestWaiter(fake);

  const server = net.createServer((socket) => {
    fake.sockets.add(socket);
    socket.on('close', () => fake.sockets.delete(socket));
    socket.on('error', () => {});
    let buffered = '';
    socket.on('data', (chunk) => {
      buffered += chunk.toString('latin1');
      for (;;) {
        const start = buffered.indexOf(STX);
        const end = buffered.indexOf(ETX, start + 1);
        if (start < 0 || end < 0) break;
        const fields = buffered.slice(start + 1, end).split(FS);
        buffered = buffered.slice(end + 1);
        const request = { fields, id: fields[0], keyword: fields[1] };
        fake.requests.push(request);
        fake.waiters = fake.waiters.filter((w) => {
          if (!w.predicate(request)) return true;
          w.resolve(request);
          return false;
        });
        Promise.resolve(respond(request)).then((reply) => {
          if (!socket.destroyed) socket.write(frame([...reply, request.id]));
        }, (err) => {
          process.stderr.write(`fake back end: respond failed: ${err.stack || err}\n`);
          socket.destroy();
        });
      }
    });
  });
  server.listen(BACKEND_PORT, address);
  await once(server, 'listening');

  fake.stop = async () => {
    for (const socket of fake.sockets) socket.destroy();
    if (server.listening) {
      server.close();
      await once(server, 'close');
    }
  };
  return fake;
}
