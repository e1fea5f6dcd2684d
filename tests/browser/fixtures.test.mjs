// The management page (served by the real server) with its API answered by
// fixtures in the browser, for states that are hard to produce for real: a
// recording that reconnects, converting recordings in several languages,
// slow answers, failures, and the formats and titles of its rows. The
// page's clock is the test's: the 8 s refresh runs when the test says.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { launch, loaded, newContext } from './lib/browser.mjs';
import { Server } from './lib/server.mjs';

const IDLE = { activeStreams: 0, buildVersion: 'v1', currentRecording: '', isRecording: false, isRetrying: false,
  localIP: '192.168.1.20', localIPRaw: '192.168.1.20', port: 9090, publicIP: '203.0.113.9',
  recordingChannelTitle: '', recordingDuration: 0, recordingEnd: 0, recordingProgramTitle: '', recordingStart: 0,
  recordings: 0, recordingsDir: '/r', scheduled: 0, streamClients: [], uptime: 93784 };

let server;
let browser;
let context;

before(async () => {
  server = await Server.start({ name: 'fixtures-server' });
  browser = await launch();
  context = await newContext(browser, [server]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Api answers the page's API requests from fixtures: answers[path] is a
// body (sent as JSON), a { status, body } pair, or a function of the request
// that returns either, or a promise of one. calls counts requests by
// "METHOD path".
class Api {
  constructor(answers) {
    this.answers = { '/api/token': { token: 'tok', locked: false },
      '/api/config': { recordingsDir: '/r', useFullURL: false, requireLocalToken: false },
      '/api/status': IDLE, '/api/recordings': null, '/api/scheduled': [], ...answers };
    this.calls = [];
  }

  count(key) { return this.calls.filter((c) => c === key).length; }

  async attach(page) {
    await page.route('**/api/**', async (route) => {
      const req = route.request();
      const path = new URL(req.url()).pathname;
      this.calls.push(`${req.method()} ${path}`);
      let a = this.answers[path];
      if (typeof a === 'function') a = await a(req);
      if (a === undefined) return route.fulfill({ status: 404, body: '' });
      const full = a && typeof a === 'object' && 'status' in a ? a : { status: 200, body: a };
      return route.fulfill({ status: full.status, contentType: 'application/json',
        body: typeof full.body === 'string' ? full.body : JSON.stringify(full.body) });
    });
  }
}

// open opens the page with the fixtures and the test's clock, and resolves
// once its start-up is drawn.
async function open(api, ctx = context) {
  const page = await ctx.newPage();
  await page.clock.install();
  await api.attach(page);
  await loaded(page, () => page.goto(server.origin + '/'));
  return page;
}

// poll moves the page's clock by one refresh interval and waits until the
// refresh it starts has drawn the schedule.
async function poll(page) {
  const before = await page.evaluate(() => window.__drawn.length);
  await page.clock.runFor(8000);
  await page.waitForFunction((n) => window.__drawn.length > n && window.__drawn.at(-1) === '/api/scheduled', before);
}

let pages = [];
beforeEach(async () => {
  await Promise.all(pages.map((p) => p.close()));
  pages = [];
});
async function opened(api, ctx) {
  const p = await open(api, ctx);
  pages.push(p);
  return p;
}

describe('status', () => {
  test('each recording state has its label, tag, dot and stop button', async () => {
    const cases = [
      { s: { isRecording: false, isRetrying: true }, label: 'Idle', tag: 'STANDBY', dot: 'rgb(34, 197, 94)', stop: false },
      { s: { isRecording: true, isRetrying: false }, label: 'Recording', tag: 'RECORDING', dot: 'rgb(239, 68, 68)', stop: true },
      { s: { isRecording: true, isRetrying: true }, label: 'Reconnecting...', tag: 'RECONNECTING', dot: 'rgb(255, 87, 34)', stop: true },
    ];
    let status = IDLE;
    const page = await opened(new Api({ '/api/status': () => status }));
    for (const c of cases) {
      status = { ...IDLE, ...c.s, currentRecording: 'Chan_Show_20240101_200000' };
      await poll(page);
      const seen = await page.evaluate(() => ({
        label: document.getElementById('statusText').textContent,
        value: document.getElementById('recordingState').textContent,
        tag: document.getElementById('activityTag').textContent,
        dot: getComputedStyle(document.getElementById('statusDot')).backgroundColor,
        stop: !document.getElementById('stopRecording').hidden,
      }));
      assert.deepEqual(seen, { label: c.label, value: c.label, tag: c.tag, dot: c.dot, stop: c.stop }, JSON.stringify(c.s));
    }
  });

  test('the recording card falls back from titles and window to what the status has', async () => {
    const rec = { ...IDLE, isRecording: true };
    const cases = [
      { s: { recordingProgramTitle: 'News', recordingChannelTitle: 'One', recordingDuration: 5400 },
        title: 'News (One)', window: 'Duration: 1h 30 mins', activity: '1h 30 mins' },
      { s: { recordingChannelTitle: 'One', currentRecording: 'x', recordingDuration: 61 },
        title: 'One', window: 'Duration: 1 min', activity: '1 min' },
      { s: { currentRecording: 'Chan_Show' }, title: 'Chan_Show', window: '--', activity: 'Chan_Show' },
      { s: {}, title: 'Recording in progress', window: '--', activity: 'Recording' },
    ];
    let status = rec;
    const page = await opened(new Api({ '/api/status': () => status }));
    for (const c of cases) {
      status = { ...rec, ...c.s };
      await poll(page);
      const seen = await page.evaluate(() => ['recordingTitle', 'recordingWindow', 'activityLine']
        .map((id) => document.getElementById(id).textContent));
      assert.deepEqual(seen, [c.title, c.window, c.activity], JSON.stringify(c.s));
    }
    // With a planned window: start - end (length), on both lines.
    status = { ...rec, recordingStart: 1700000000, recordingEnd: 1700005400, recordingDuration: 5400 };
    await poll(page);
    const [start, end] = await page.evaluate(() => [formatUnixDate(1700000000), formatUnixDate(1700005400)]);
    const want = `${start} - ${end} (1h 30 mins)`;
    assert.deepEqual(await page.evaluate(() => ['recordingWindow', 'activityLine']
      .map((id) => document.getElementById(id).textContent)), [want, want]);
  });

  test('addresses, counts, uptime and streaming devices come from the status; a failed one changes nothing', async () => {
    let status = { ...IDLE, localIP: '', publicIP: '', recordings: 12, scheduled: 3, activeStreams: 2,
      buildVersion: '<i>b</i>',
      streamClients: [
        { ip: '192.168.1.30', userAgent: '<svg onload="window.__injected.push(1)">',
          resources: [{ count: 3, name: 'Chan_Show_20240101_200000.ts', title: '' },
            { count: 1, name: 'dir/Other.mkv', title: 'Other Show' }, { count: 0, name: '', title: '' }] },
        { ip: '192.168.1.31', userAgent: '', resources: [] },
      ] };
    const page = await opened(new Api({ '/api/status': () => status }));
    const shown = () => page.evaluate(() => ({
      ...Object.fromEntries(['localIP', 'publicIP', 'serverPort', 'recordingsCount', 'scheduledCount', 'uptime',
        'buildVersion', 'streamTag', 'streamLine'].map((id) => [id, document.getElementById(id).textContent])),
      devices: [...document.querySelectorAll('#devicesList .device')].map((d) => [
        d.querySelector('h3').textContent, d.querySelector('.agent')?.textContent ?? null,
        ...[...d.querySelectorAll('.resource')].map((r) => [...r.childNodes].map((n) => n.textContent).join('|'))]),
    }));
    const want = { localIP: '127.0.0.1', publicIP: '-', serverPort: String(server.pagePort), recordingsCount: '12',
      scheduledCount: '3', uptime: '1d 02h 03m 04s', buildVersion: '<i>b</i>', streamTag: 'ACTIVE',
      streamLine: '2 device(s) streaming',
      devices: [['192.168.1.30', '<svg onload="window.__injected.push(1)">', 'Chan_Show_20240101_200000|x3',
        'Other Show', 'Unknown'], ['192.168.1.31', null, 'No active resources']] };
    assert.deepEqual(await shown(), want);
    status = { status: 500, body: '' };
    await poll(page);
    assert.deepEqual(await shown(), want);
    assert.deepEqual(await page.evaluate(() => window.__injected), []);
  });
});

describe('refresh', () => {
  test('runs every 8,000 ms after the start-up, token and settings once', async () => {
    const api = new Api({});
    const page = await opened(api);
    assert.deepEqual(api.calls, ['GET /api/token', 'GET /api/config', 'GET /api/status', 'GET /api/recordings',
      'GET /api/scheduled']);
    // The page's clock also runs with real time, which a slow machine lets
    // pass between the steps here: the turn is checked to within half a
    // second of the start-up's end, when the page sets its timer.
    const since = await page.evaluate(() => Date.now() - window.__drawnAt.at(-1));
    await page.clock.runFor(Math.max(0, 7500 - since));
    assert.equal(api.count('GET /api/status'), 1);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => window.__drawn.filter((p) => p === '/api/scheduled').length === 2);
    await poll(page);
    assert.deepEqual(api.calls.slice(5), ['GET /api/status', 'GET /api/recordings', 'GET /api/scheduled',
      'GET /api/status', 'GET /api/recordings', 'GET /api/scheduled']);
  });

  test('skips its turn while an earlier refresh is still waiting, so an old answer never paints over a new one', async () => {
    // The second status request (the first refresh's) is answered only when
    // the test says so. The handler runs in node after the page has sent the
    // request, so the test waits for it to have run.
    let release;
    let statusCalls = 0;
    const api = new Api({ '/api/status': () => (++statusCalls === 2
      ? new Promise((r) => { release = () => r({ ...IDLE, isRecording: true, currentRecording: 'Old' }); })
      : IDLE) });
    const page = await opened(api);
    await page.clock.runFor(8000);
    await page.waitForFunction(() => window.__fetches.filter((f) => f.path === '/api/status').length === 2);
    for (let i = 0; i < 500 && !release; i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(release, 'the refresh never asked for the status');
    // Three more turns pass while that answer is outstanding.
    await page.clock.runFor(24000);
    assert.equal(api.count('GET /api/status'), 2);
    release();
    await page.waitForFunction(() => window.__drawn.filter((p) => p === '/api/scheduled').length === 2);
    assert.equal(await page.textContent('#statusText'), 'Recording');
    // The next turn asks again (the clock runs with real time too, so a
    // slow machine may have let one more turn pass) and draws the new answer.
    await poll(page);
    assert.ok(api.count('GET /api/status') >= 3);
    assert.equal(await page.textContent('#statusText'), 'Idle');
  });
});

describe('recording rows', () => {
  test('titles, channel lines and meta lines fall back to the file name', async () => {
    const page = await opened(new Api({}));
    const cases = [
      [{ programTitle: ' News ', channelTitle: ' One ', url: 'http://h/recordings/x.ts' }, { title: 'News', channel: 'One' }],
      [{ channelTitle: 'One', url: 'http://h/recordings/x.ts' }, { title: 'One', channel: '' }],
      [{ url: 'http://h/recordings/Alpha.TV_Evening.News_20240102_203000.ts?token=t' }, { title: 'Evening News', channel: 'Alpha TV' }],
      [{ url: 'http://h/recordings/Chan_Pre.DASHPLACEHOLDER.Post_20240102_203000' }, { title: 'Pre - Post', channel: 'Chan' }],
      [{ url: 'http://h/recordings/Chan_A__DASH__B_1700000000' }, { title: 'A-B', channel: 'Chan' }],
      [{ filename: 'Solo.Name_20240102_203000' }, { title: 'Solo Name', channel: '' }],
      [{ path: '/rec/Caf%C3%A9_Show' }, { title: 'Show', channel: 'Café' }],
      [{}, { title: '', channel: '' }],
    ];
    for (const [d, want] of cases) {
      assert.deepEqual(await page.evaluate((x) => recordingTitles(x), d), want, JSON.stringify(d));
    }
    const metas = await page.evaluate(() => [
      recordingMeta({ url: 'http://h/recordings/A_B_20240102_203000.ts', duration: 3600 }),
      formatDate(new Date(2024, 0, 2, 20, 30, 0)),
      recordingMeta({ url: 'http://h/recordings/A_B_1700000000', duration: 59.6 }),
      formatDate(new Date(1700000000 * 1000)),
      recordingMeta({ url: 'http://h/recordings/A_B.ts' }),
    ]);
    assert.deepEqual(metas, [`${metas[1]} (1h)`, metas[1], `${metas[3]} (60 secs)`, metas[3], '--']);
  });

  test('durations and uptimes are written as the page shows them', async () => {
    const page = await opened(new Api({}));
    const durations = [[5400, '1h 30 mins'], [3600, '1h'], [3660, '1h 1 min'], [61, '1 min'], [120, '2 mins'],
      [1, '1 sec'], [0.2, '1 sec'], [59.4, '59 secs'], [0, '--'], [-5, '--'], [undefined, '--'], ['60', '--']];
    assert.deepEqual(await page.evaluate((c) => c.map(([s]) => formatDuration(s)), durations), durations.map(([, t]) => t));
    const uptimes = [[93784, '1d 02h 03m 04s'], [59, '00h 00m 59s'], [86400, '1d 00h 00m 00s'], [undefined, '--']];
    assert.deepEqual(await page.evaluate((c) => c.map(([s]) => formatUptime(s)), uptimes), uptimes.map(([, t]) => t));
  });

  test('a converting recording is labelled in the browser\'s language', async () => {
    const recordings = [{ url: 'http://127.0.0.1:1/recordings/A_B_20240102_203000.ts', converting: true }];
    for (const [locale, label] of [['it-IT', 'Conversione in MP4'], ['es-MX', 'Convirtiendo a MP4'],
      ['fr-CA', 'Conversion en MP4'], ['de-DE', 'Konvertiert zu MP4'], ['en-GB', 'Converting to MP4'],
      ['pt-BR', 'Converting to MP4']]) {
      const ctx = await newContext(browser, [server], { locale });
      try {
        const page = await open(new Api({ '/api/recordings': recordings }), ctx);
        assert.equal(await page.textContent('#recordingsList .pill'), label, locale);
      } finally {
        await ctx.close();
      }
    }
  });

  test('pictures load only from http(s) addresses; an empty or null list shows its empty text', async () => {
    let recordings = [
      { url: 'http://h/recordings/A_B.ts', snapshotURL: 'javascript:window.__injected.push(1)', logo: 'data:image/png;base64,AAAA' },
      { url: '', snapshotURL: '/recordings/x.jpg', logo: '/recordings/x.jpg', programTitle: 'Same picture' },
    ];
    const scheduled = [{ name: 'Chan_Show', start: 0, duration: 60, logo: 'javascript:1' },
      { name: 'N', start: 1700000000, duration: 0, channelTitle: 'C', logo: 'https://logo.invalid/l.png' }];
    const page = await opened(new Api({ '/api/recordings': () => recordings, '/api/scheduled': () => scheduled }));
    const images = () => page.evaluate(() => [...document.querySelectorAll('#recordingsList img, #scheduleList img')]
      .map((i) => i.getAttribute('src')));
    const srcs = await page.evaluate(() => window.__images.filter((s) => !s.includes('lumra_logo')));
    assert.deepEqual(srcs, [`${server.origin}/recordings/x.jpg`, 'https://logo.invalid/l.png']);
    assert.equal(await page.locator('#recordingsList button').count(), 1);  // no url, no Delete
    const sched = await page.evaluate(() => [...document.querySelectorAll('#scheduleList .item')]
      .map((i) => [i.querySelector('.item-meta').textContent, i.querySelector('.item-title').textContent,
        i.querySelector('.item-sub')?.textContent ?? null]));
    const when = await page.evaluate(() => formatUnixDate(1700000000));
    assert.deepEqual(sched, [['-- (1 min)', 'Chan_Show', null], [`${when} (--)`, 'C', null]]);
    assert.ok((await images()).every((s) => s.startsWith('http')));
    for (const empty of [null, [], { status: 500, body: '' }]) {
      recordings = empty;
      await poll(page);
      assert.equal((await page.textContent('#recordingsList')).trim(), 'No recordings yet.');
    }
    assert.deepEqual(await page.evaluate(() => window.__injected), []);
  });
});

describe('failures', () => {
  test('each failed action shows its message and changes nothing else', async () => {
    const api = new Api({
      '/api/recordings': [{ url: 'http://h/recordings/A_B.ts' }],
      '/api/recordings/delete': { status: 404, body: '' },
      '/api/recordings/delete-all': { status: 500, body: '' },
      '/api/logs': { status: 401, body: '' },
      '/api/config': (req) => (req.method() === 'POST' ? { status: 400, body: ' bad directory \n' }
        : { recordingsDir: '/r', useFullURL: false, requireLocalToken: false }),
      '/api/token/regenerate': { status: 400, body: '' },
    });
    const page = await opened(api);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(`${d.type()}: ${d.message()}`); d.accept(); });
    const next = async (n) => {
      const end = Date.now() + 10000;
      while (dialogs.length < n && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    };
    await page.evaluate(() => openDrawer('recordingsDrawer'));
    await page.click('#recordingsList button');
    await next(2);
    await page.click('#deleteAll');
    await next(4);
    await page.evaluate(() => closeDrawers());
    await page.click('#downloadLogs');
    await next(5);
    await page.fill('#recordingsDir', '/elsewhere');
    await page.click('#applySettings');
    await next(6);
    await page.click('#regenerateToken');
    await page.waitForFunction(() => window.__fetches.some((f) => f.path === '/api/token/regenerate'));
    assert.deepEqual(dialogs, ['confirm: Delete this recording?', 'alert: Failed to delete recording.',
      'confirm: Delete all recordings?', 'alert: Failed to delete all recordings.', 'alert: Failed to download logs.',
      'alert: Failed to apply settings.\n bad directory \n']);
    await page.waitForFunction(() => document.getElementById('recordingsDir').value === '/r');
    assert.equal(await page.inputValue('#accessToken'), 'tok');
    // No reload after a failed deletion; one settings reload after the
    // failed apply.
    assert.equal(api.count('GET /api/recordings'), 1);
    assert.equal(api.count('GET /api/config'), 2);
    assert.equal(api.count('GET /api/token'), 1);
  });
});
