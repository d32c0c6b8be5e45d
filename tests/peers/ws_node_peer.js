// node-ws as the other end of a WebSocket test (run with NODE_PATH=/usr/share/nodejs).
//
// serve [--tls CERT KEY] --config NAME:OPTIONS ...
//     One echo server per --config on 127.0.0.1; prints "LISTEN NAME PORT" for each, then "READY".
// connect URL [--ca FILE] [--deflate OPTIONS] --sizes N,N,... [--binary]
//     Sends one message of pseudo-random bytes of each size (as Text frames unless --binary),
//     expects each back unchanged, closes with 1000 and prints "OK <count> <the answer's
//     Sec-WebSocket-Extensions>";
//     anything else prints "FAIL <reason>" and exits 1.
//
// OPTIONS: "off" (no compression) or a comma list of snct, cnct, sbits=N, cbits=N.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const WebSocket = require('ws');

function deflateOptions(text) {
    if (text === 'off')
        return false;
    const options = { threshold: 0, zlibDeflateOptions: { level: 9 } };
    for (const item of text.split(',').filter(Boolean)) {
        const [name, value] = item.split('=');
        if (name === 'snct') options.serverNoContextTakeover = true;
        else if (name === 'cnct') options.clientNoContextTakeover = true;
        else if (name === 'sbits') options.serverMaxWindowBits = Number(value);
        else if (name === 'cbits') options.clientMaxWindowBits = Number(value);
    }
    return options;
}

// Bytes of every value, different for every seed.
function bytesMessage(size, seed) {
    const out = Buffer.allocUnsafe(size);
    let state = (seed * 2654435761) >>> 0 || 1;
    for (let i = 0; i < size; ++i) {
        state = (Math.imul(state, 1103515245) + 12345) >>> 0;
        out[i] = state >>> 24;
    }
    return out;
}

function parseArguments(argv) {
    const args = { command: argv[0], config: [], deflate: 'off', sizes: [], binary: false };
    for (let i = 1; i < argv.length; ++i) {
        const arg = argv[i];
        if (arg === '--tls') { args.tls = [argv[++i], argv[++i]]; }
        else if (arg === '--config') { args.config.push(argv[++i]); }
        else if (arg === '--ca') { args.ca = argv[++i]; }
        else if (arg === '--deflate') { args.deflate = argv[++i]; }
        else if (arg === '--sizes') { args.sizes = argv[++i].split(',').filter(Boolean).map(Number); }
        else if (arg === '--binary') { args.binary = true; }
        else { args.url = arg; }
    }
    return args;
}

function echo(ws) {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
}

function listen(server, name) {
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
        console.log(`LISTEN ${name} ${server.address().port}`);
        resolve();
    }));
}

async function serve(args) {
    for (const config of args.config) {
        const [name, options] = [config.split(':')[0], config.split(':').slice(1).join(':')];
        const server = args.tls
            ? https.createServer({ cert: fs.readFileSync(args.tls[0]), key: fs.readFileSync(args.tls[1]) })
            : http.createServer();
        const wss = new WebSocket.Server({ server, perMessageDeflate: deflateOptions(options),
                                           skipUTF8Validation: true, maxPayload: 0 });
        wss.on('connection', echo);
        await listen(server, name);
    }
    console.log('READY');
}

function connect(args) {
    const options = { perMessageDeflate: deflateOptions(args.deflate), skipUTF8Validation: true, maxPayload: 0 };
    if (args.ca)
        options.ca = fs.readFileSync(args.ca);
    const ws = new WebSocket(args.url, options);
    let index = 0;
    let expected = null;
    let answer = '';
    ws.on('upgrade', (response) => { answer = response.headers['sec-websocket-extensions'] || ''; });
    const fail = (reason) => { console.log(`FAIL ${reason}`); process.exit(1); };
    const sendNext = () => {
        if (index === args.sizes.length) {
            ws.close(1000, 'done');
            return;
        }
        expected = bytesMessage(args.sizes[index], index);
        ws.send(expected, { binary: args.binary });
    };
    ws.on('open', sendNext);
    ws.on('message', (data) => {
        if (!Buffer.from(data).equals(expected))
            fail(`message ${index} of ${expected.length} bytes came back as ${data.length} other bytes`);
        ++index;
        sendNext();
    });
    ws.on('close', (code) => {
        if (index !== args.sizes.length)
            fail(`closed with ${code} after ${index} messages`);
        console.log(`OK ${index} ${answer}`);
        process.exit(0);
    });
    ws.on('error', (error) => fail(error.message));
}

const args = parseArguments(process.argv.slice(2));
if (args.command === 'serve')
    serve(args);
else
    connect(args);
