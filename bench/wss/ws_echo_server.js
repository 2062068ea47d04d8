// The comparison peer of bench_wss: a Node `ws` TLS echo server.
// Usage: node ws_echo_server.js PORT CERT_FILE KEY_FILE
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [port, certFile, keyFile] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });
wss.on('connection', (ws) => {
    ws._socket.setNoDelay(true);
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('listening\n'));
