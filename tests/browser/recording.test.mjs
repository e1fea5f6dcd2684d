// The management page in chromium while the real server records a live
// source that the test serves on loopback: the recording as it runs and
// after its end, stopping and deleting it from the page, a device that
// streams a recording, the schedule, and outside texts that carry markup.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeDrawers, launch, loaded, newContext, openDrawer, shot } from './lib/browser.mjs';
import { LiveTs } from './lib/live_source.mjs';
import { Server, waitFor } from './lib/server.mjs';

const WIDTHS = [1280, 390];
const metadata = (record) => Buffer.from(JSON.stringify(record)).toString('base64url');

// A recording whose sidecar (outside input: a client supplied it) carries
// markup in every text and in its logo address.
const MARKUP = {
  name: 'Evil.Channel_Markup.Show_20240101_200000',
  programTitle: '<img src=x onerror="window.__injected.push(\'title\')">',
  channelTitle: '<b id="chan">Chan</b>',
  overview: '<script>window.__injected.push(\'overview\')</script>',
  logo: 'https://logo.invalid/a.png"><img src=x onerror="window.__injected.push(\'logo\')">',
};
const STREAMED = 'Big_Movie_20240101_200000.ts';
// A 16x9 grey JPEG: the fixtures' files hold no media, and a recording
// without its picture would have the server try a whole series of captures
// (about 45 ffmpeg runs, each reading the 256 MB file) on every listing.
const PICTURE = Buffer.from('/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAg+Pkk+SVVVVVVVVWRdZGhoaGRkZGRoaGhwcHCDg4NwcHBoaHBwfHyDg4+Tj4eHg4eTk5ubm7q6srLZ2eD/////xABKAAEAAAAAAAAAAAAAAAAAAAAAAQEAAAAAAAAAAAAAAAAAAAAAEAEAAAAAAAAAAAAAAAAAAAAAEQEAAAAAAAAAAAAAAAAAAAAA/8AAEQgACAAQAwEiAAIRAAMRAP/aAAwDAQACEQMRAD8AAA//2Q==', 'base64');
const AGENT = 'Player/1.0 <img src=x onerror="window.__injected.push(\'agent\')">';

let source;
let server;
let browser;
let context;
let page;

before(async () => {
  [source, server] = await Promise.all([LiveTs.start(), Server.start({ name: 'recording-server' })]);
  const rec = server.recordingsDir;
  fs.writeFileSync(path.join(rec, `${MARKUP.name}.ts`), Buffer.alloc(188 * 100, 0x47));
  fs.writeFileSync(path.join(rec, `${MARKUP.name}.meta.json`), JSON.stringify({
    logo: MARKUP.logo, overview: MARKUP.overview, channelTitle: MARKUP.channelTitle,
    programTitle: MARKUP.programTitle, durationSeconds: 1800,
  }));
  // Large enough that a reader who stops reading keeps the server waiting.
  fs.closeSync(fs.openSync(path.join(rec, STREAMED), 'w'));
  fs.truncateSync(path.join(rec, STREAMED), 256 * 1024 * 1024);
  for (const name of [MARKUP.name, path.parse(STREAMED).name]) {
    fs.writeFileSync(path.join(rec, `${name}.jpg`), PICTURE);
  }
  browser = await launch();
  context = await newContext(browser, [server]);
  page = await context.newPage();
  await loaded(page, () => page.goto(server.origin + '/'));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await source?.stop();
});

const text = async (sel) => (await page.locator(sel).textContent()).trim();

async function reload() {
  await loaded(page, () => page.reload());
}

async function shots(name, drawer) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    if (drawer) await openDrawer(page, drawer.button, drawer.id);
    await shot(page, name, { fullPage: !drawer });
    if (drawer) await closeDrawers(page);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// items reads the rows of a drawer.
function items(listId) {
  return page.evaluate((id) => [...document.querySelectorAll(`#${id} .item`)].map((it) => ({
    meta: it.querySelector('.item-meta')?.textContent,
    title: it.querySelector('.item-title')?.textContent,
    channel: it.querySelector('.item-sub')?.textContent ?? null,
    overview: it.querySelector('.item-overview')?.textContent ?? null,
    images: [...it.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    del: !!it.querySelector('button'),
  })), listId);
}

async function recordingsListed() {
  return (await server.api('/api/recordings')).json ?? [];
}

describe('a live recording', () => {
  test('shows as RECORDING with its title while it runs, then in the recordings drawer', async () => {
    const meta = metadata({ overview: 'The evening\'s news.', channelTitle: 'Alpha TV', programTitle: 'Evening News' });
    assert.equal(await server.command(`record ${source.url} Alpha.TV_Evening.News now 6 ${meta}`), 'SUCCESS\n');
    await reload();
    assert.equal(await text('#statusText'), 'Recording');
    assert.equal(await text('#recordingState'), 'Recording');
    assert.equal(await text('#activityTag'), 'RECORDING');
    assert.equal(await text('#recordingTitle'), 'Evening News (Alpha TV)');
    assert.match(await text('#recordingWindow'), /^.+ - .+ \(6 secs\)$/);
    assert.equal(await text('#activityLine'), await text('#recordingWindow'));
    assert.equal(await page.locator('#stopRecording').isVisible(), true);
    assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot recording');
    await shots('recording');

    const saved = await waitFor('the recording to be saved', async () => {
      const s = (await server.api('/api/status')).json;
      const r = (await recordingsListed()).find((d) => d.url.includes('/Alpha.TV_Evening.News_'));
      return !s.isRecording && r?.duration > 0 && r;
    }, 60000);
    await reload();
    assert.equal(await text('#statusText'), 'Idle');
    assert.equal(await page.locator('#stopRecording').isVisible(), false);
    await openDrawer(page, 'View Recordings ↗', 'recordingsDrawer');
    const row = (await items('recordingsList')).find((i) => i.title === 'Evening News');
    assert.ok(row, JSON.stringify(await items('recordingsList')));
    assert.equal(row.channel, 'Alpha TV');
    assert.equal(row.overview, 'The evening\'s news.');
    assert.match(row.meta, new RegExp(`^.+ \\(${saved.duration} secs?\\)$`));
    assert.ok(row.del);
    await closeDrawers(page);
  });
});

describe('a device streaming a recording', () => {
  test('is listed in the devices drawer with its address, agent and recording', async () => {
    const req = http.get({ host: '127.0.0.1', port: server.port, localAddress: '127.0.0.200',
      path: `/recordings/${STREAMED}`, headers: { 'User-Agent': AGENT } });
    req.on('response', (res) => res.pause());  // a player that stops reading
    req.on('error', () => {});
    try {
      const status = await waitFor('the device in the status', async () => {
        const s = (await server.api('/api/status')).json;
        return s.activeStreams === 1 && s;
      });
      await reload();
      assert.equal(await text('#streamTag'), 'ACTIVE');
      assert.equal(await text('#streamLine'), '1 device(s) streaming');
      await openDrawer(page, 'View Devices ↗', 'devicesDrawer');
      const device = await page.evaluate(() => {
        const d = document.querySelector('#devicesList .device');
        return { ip: d.querySelector('h3').textContent, agent: d.querySelector('.agent').textContent,
          rows: [...d.querySelectorAll('.resource')].map((r) => r.textContent) };
      });
      assert.deepEqual(device, { ip: '127.0.0.200', agent: AGENT, rows: [status.streamClients[0].resources[0].title] });
      await closeDrawers(page);
      await shots('devices', { button: 'View Devices ↗', id: 'devicesDrawer' });
    } finally {
      req.destroy();
    }
  });
});

describe('the schedule', () => {
  test('lists a scheduled programme with its time, titles and length', async () => {
    const start = Math.floor(Date.now() / 1000) + 86400;
    const meta = metadata({ overview: 'A film, late.', channelTitle: 'Beta Cinema', programTitle: 'Late Movie' });
    assert.equal(await server.command(`record ${source.url} Beta.Cinema_Late.Movie ${start} 5400 ${meta}`), 'SUCCESS\n');
    await reload();
    assert.equal(await text('#scheduledCount'), '1');
    await openDrawer(page, 'View Schedule ↗', 'scheduleDrawer');
    const [row] = await items('scheduleList');
    const when = await page.evaluate((s) => formatUnixDate(s), start);
    assert.deepEqual({ ...row, images: undefined }, { meta: `${when} (1h 30 mins)`, title: 'Late Movie',
      channel: 'Beta Cinema', overview: 'A film, late.', images: undefined, del: false });
    await closeDrawers(page);
    await shots('schedule', { button: 'View Schedule ↗', id: 'scheduleDrawer' });
  });
});

describe('outside texts with markup', () => {
  test('are shown as text and run nothing', async () => {
    await reload();
    await openDrawer(page, 'View Recordings ↗', 'recordingsDrawer');
    const row = (await items('recordingsList')).find((i) => i.title === MARKUP.programTitle);
    assert.ok(row, JSON.stringify(await items('recordingsList')));
    assert.equal(row.channel, MARKUP.channelTitle);
    assert.equal(row.overview, MARKUP.overview);
    // The logo is used only as a picture source, as the address the server
    // lists (the browser here cannot load it, and the page then drops the
    // picture).
    const listed = (await recordingsListed()).find((d) => d.url.includes('/Evil.Channel_Markup.Show_'));
    const images = await page.evaluate(() => window.__images);
    assert.ok(images.includes(listed.logo), JSON.stringify({ images, listed }));
    assert.equal(await page.locator('#chan, #recordingsList script').count(), 0);
    await closeDrawers(page);
    await shots('recordings', { button: 'View Recordings ↗', id: 'recordingsDrawer' });
    assert.ok(!images.includes('x'));
    assert.deepEqual(await page.evaluate(() => window.__injected), []);
  });
});

describe('the page\'s actions on a recording', () => {
  test('"Stop Recording" stops it, then reloads the status and the lists', async () => {
    assert.equal(await server.command(`record ${source.url} Gamma_Stopped now 300`), 'SUCCESS\n');
    await reload();
    assert.equal(await page.locator('#stopRecording').isVisible(), true);
    const order = [];
    page.on('request', (r) => order.push(`${r.method()} ${new URL(r.url()).pathname}`));
    await page.click('#stopRecording');
    await waitFor('the reloads after the stop', () => order.includes('GET /api/scheduled'), 15000);
    page.removeAllListeners('request');
    assert.deepEqual(order.slice(0, 4), ['POST /api/record/stop', 'GET /api/status', 'GET /api/recordings',
      'GET /api/scheduled']);
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Idle'
      && document.getElementById('stopRecording').hidden);
    assert.equal((await server.api('/api/status')).json.isRecording, false);
    await waitFor('the stopped recording to be saved',
      async () => (await recordingsListed()).some((d) => d.url.includes('/Gamma_Stopped_')), 60000);
  });

  test('"Delete" asks first, then deletes the recording and its row', async () => {
    await reload();
    const target = (await recordingsListed()).find((d) => d.url.includes('/Alpha.TV_Evening.News_'));
    const file = path.join(server.recordingsDir, decodeURIComponent(new URL(target.url).pathname.split('/').pop()));
    assert.ok(fs.existsSync(file));
    await openDrawer(page, 'View Recordings ↗', 'recordingsDrawer');
    const row = page.locator('#recordingsList .item', { hasText: 'Evening News' });
    const dialogs = [];
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.postData()); });
    try {
      page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
      await row.getByRole('button', { name: 'Delete' }).click();
      await waitFor('the question', () => dialogs.length === 1);
      assert.equal(await row.count(), 1);
      page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
      await row.getByRole('button', { name: 'Delete' }).click();
      await row.waitFor({ state: 'detached' });
      assert.deepEqual(dialogs, ['Delete this recording?', 'Delete this recording?']);
      assert.deepEqual(posts, [JSON.stringify({ path: target.url })]);
      assert.equal(fs.existsSync(file), false);
      // The status follows the lists.
      const count = String((await recordingsListed()).length);
      await page.waitForFunction((n) => document.getElementById('recordingsCount').textContent === n, count);
    } finally {
      page.removeAllListeners('request');
    }
  });
});
