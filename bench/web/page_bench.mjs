// The management page's cost: the bytes of a first load over the wire (all
// requests, from chromium's own network events) and the server's processor
// time per refresh cycle of an open page (utime + stime from /proc, over N
// cycles that the page's clock runs one after another).
//
//   LUMRA_SERVER_BINARY=build/lumra-server node bench/web/page_bench.mjs [cycles] [recordings]
//
// It uses the browser tests' helpers and their playwright-core
// (tests/browser; scripts/install-deps.sh installs it).
import fs from 'node:fs';
import path from 'node:path';
import { launch, loaded, newContext } from '../../tests/browser/lib/browser.mjs';
import { Server } from '../../tests/browser/lib/server.mjs';

const cycles = Number(process.argv[2] || 200);
const recordings = Number(process.argv[3] || 20);
const TICKS = 100;  // clock ticks per second (_SC_CLK_TCK on Linux)

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICKS;  // utime, stime
}

const server = await Server.start({ name: 'bench-server' });
for (let i = 0; i < recordings; i++) {
  const base = path.join(server.recordingsDir, `Chan${i}_Show.${i}_20240101_2000${String(i % 60).padStart(2, '0')}`);
  fs.writeFileSync(`${base}.ts`, Buffer.alloc(188 * 1000, 0x47));
  fs.writeFileSync(`${base}.meta.json`, JSON.stringify({ overview: 'An evening programme.', channelTitle: `Chan ${i}`,
    programTitle: `Show ${i}`, durationSeconds: 1800 }));
}
const browser = await launch();
try {
  const context = await newContext(browser, [server]);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const sizes = new Map();
  const urls = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => sizes.set(e.requestId, e.encodedDataLength));
  await page.clock.install();
  await loaded(page, () => page.goto(server.origin + '/'));
  // Pictures of the listing load lazily and only when the drawer opens:
  // the first load is what the page fetches before any click.
  await page.waitForLoadState('networkidle');
  let total = 0;
  const rows = [];
  for (const [id, bytes] of sizes) {
    total += bytes;
    rows.push(`${String(bytes).padStart(8)}  ${new URL(urls.get(id)).pathname}`);
  }
  console.log(`first load: ${sizes.size} requests, ${total} bytes over the wire`);
  console.log(rows.join('\n'));

  const before = cpuSeconds(server.pid);
  const start = Date.now();
  for (let i = 0; i < cycles; i++) {
    const n = await page.evaluate(() => window.__drawn.length);
    await page.clock.runFor(8000);
    await page.waitForFunction((k) => window.__drawn.length >= k + 3, n);
  }
  const used = cpuSeconds(server.pid) - before;
  console.log(`${cycles} refresh cycles (status, recordings, schedule; ${recordings} recordings) in ${Date.now() - start} ms:`
    + ` server CPU ${(used * 1000).toFixed(0)} ms, ${(used * 1e6 / cycles).toFixed(0)} us per cycle`);
} finally {
  await browser.close();
  await server.stop();
}
