// node-ws side of bench/websocket.py (run with NODE_PATH=/usr/share/nodejs).
// serve: two echo servers on 127.0.0.1, "LISTEN off <port>" (no compression) and "LISTEN deflate
//        <port>" (permessage-deflate, threshold 0, level 9), then "READY".
// client <port> <count> <size> <message file> <off|deflate>: the same echo loop as
//        bench_websocket (write, wait for the echo, next), prints "elapsed_ms <n>".
'use strict';

const fs = require('fs');
const WebSocket = require('ws');

const deflate = { threshold: 0, zlibDeflateOptions: { level: 9 } };

function serve() {
    let pending = 2;
    for (const [name, options] of [['off', false], ['deflate', deflate]]) {
        const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: options,
                                              skipUTF8Validation: true, maxPayload: 0 }, () => {
            console.log(`LISTEN ${name} ${server.address().port}`);
            if (--pending === 0)
                console.log('READY');
        });
        server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
    }
}

function client(port, count, size, file, mode) {
    const text = fs.readFileSync(file);
    const span = text.length - size;
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: mode === 'deflate' ? deflate : false,
                                                          skipUTF8Validation: true, maxPayload: 0 });
    let index = 0;
    let start = 0n;
    const send = () => {
        const offset = Number((BigInt(index) * BigInt(size)) % BigInt(span));
        ws.send(text.subarray(offset, offset + size), { binary: false });
    };
    ws.on('open', () => { start = process.hrtime.bigint(); send(); });
    ws.on('message', (data) => {
        if (data.length !== size) { console.error(`message ${index} did not come back`); process.exit(1); }
        if (++index === count) {
            console.log(`elapsed_ms ${Number((process.hrtime.bigint() - start) / 1000000n)}`);
            ws.close();
            return;
        }
        send();
    });
    ws.on('close', () => process.exit(index === count ? 0 : 1));
}

const args = process.argv.slice(2);
if (args[0] === 'serve')
    serve();
else
    client(Number(args[1]), Number(args[2]), Number(args[3]), args[4], args[5]);
