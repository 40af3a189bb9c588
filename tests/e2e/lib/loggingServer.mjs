// An HTTP server on 127.0.0.1 that answers nothing useful and remembers every
// connection and request made to it: what a document that must reach nobody
// is opened against.
import { createServer } from 'node:http';

export function startLoggingServer() {
  const requests = [];
  let connections = 0;
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(404).end();
  });
  server.on('connection', () => {
    connections += 1;
  });
  server.on('upgrade', (req, socket) => {
    requests.push(req.url);
    socket.destroy();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      origin: `http://127.0.0.1:${server.address().port}`,
      requests,
      connections: () => connections,
      stop: () => new Promise((r) => {
        server.closeAllConnections();
        server.close(r);
      }),
    }));
  });
}
