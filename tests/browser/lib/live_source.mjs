// A live MPEG transport stream on 127.0.0.1: Debian's ffmpeg encodes a
// test picture and tone once into a file at the start, and every GET of
// /live.ts gets that file paced at its own rate (as a live channel sends
// it), then the connection closes.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { tempDir } from './server.mjs';

const SECONDS = 30;
const TICK_MS = 100;

export class LiveTs {
  static async start() {
    const s = new LiveTs();
    s.dir = tempDir('lumra-live-');
    const file = path.join(s.dir, 'source.ts');
    await promisify(execFile)('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin',
      '-f', 'lavfi', '-i', `testsrc=size=320x180:rate=25:duration=${SECONDS}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-b:a', '64k', '-f', 'mpegts', file], { timeout: 60000 });
    s.data = fs.readFileSync(file);
    s.connections = 0;
    s.sockets = new Set();
    s.server = http.createServer((req, res) => s.serve(req, res));
    s.server.on('connection', (sock) => {
      s.sockets.add(sock);
      sock.on('close', () => s.sockets.delete(sock));
    });
    await new Promise((resolve) => s.server.listen(0, '127.0.0.1', resolve));
    s.url = `http://127.0.0.1:${s.server.address().port}/live.ts`;
    return s;
  }

  serve(req, res) {
    if (new URL(req.url, 'http://x').pathname !== '/live.ts') {
      res.writeHead(404, { 'Content-Length': 0 }).end();
      return;
    }
    this.connections++;
    res.writeHead(200, { 'Content-Type': 'video/mp2t', Connection: 'close' });
    // TS packets of 188 bytes, the file's byte rate in every tick.
    const perTick = Math.ceil(this.data.length / (SECONDS * 1000 / TICK_MS) / 188) * 188;
    let at = 0;
    const send = () => {
      if (at >= this.data.length) { clearInterval(timer); res.end(); return; }
      res.write(this.data.subarray(at, at + perTick));
      at += perTick;
    };
    const timer = setInterval(send, TICK_MS);
    send();
    res.on('close', () => clearInterval(timer));
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
