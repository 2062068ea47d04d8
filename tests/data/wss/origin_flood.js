// One program that opens many connections, each naming another made-up origin, as a local
// program may (a page of a browser cannot choose its Origin). Usage:
//   node origin_flood.js URL CA_FILE COUNT [ORIGIN]
// Opens COUNT connections one after the other, the n-th from origin "https://made-up-<n>.example"
// (every one from ORIGIN when it is given), prints
// {"event":"flood","opened":k,"statuses":["open" or the HTTP status of each refusal]} and keeps the
// open ones until it is ended.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, caFile, count, origin] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);
const sockets = [];

function open(named) {
    return new Promise((resolve) => {
        const ws = new WebSocket(url, { origin: named, ca });
        ws.on('open', () => { sockets.push(ws); resolve('open'); });
        ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
        ws.on('error', (e) => resolve('error ' + e.message));
    });
}

(async () => {
    const statuses = [];
    for (let n = 1; n <= Number(count); n++) {
        statuses.push(await open(origin || `https://made-up-${n}.example`));
    }
    process.stdout.write(JSON.stringify({ event: 'flood', opened: sockets.length, statuses }) + '\n');
    setInterval(() => {}, 60000);
})();
