// The management page in chromium against the real server, idle: its texts,
// its requests, the settings, the token, the log download, copying and the
// layout at both widths.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PLAIN_HTTP_HOST, closeDrawers, launch, loaded, newContext, openDrawer, shot } from './lib/browser.mjs';
import { Server, tempDir } from './lib/server.mjs';

const BUILD_VERSION = 'VERSION 2.0 <b id="bv">(Build: 7)</b>';

let server;
let browser;
let context;
let page;
let requests;

before(async () => {
  server = await Server.start({ name: 'page-server', args: ['-build-version', BUILD_VERSION] });
  browser = await launch();
  context = await newContext(browser, [server]);
  page = await context.newPage();
  requests = [];
  page.on('request', (r) => requests.push(r));
  await loaded(page, () => page.goto(server.origin + '/'));
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function apiRequests() {
  return requests.filter((r) => new URL(r.url()).pathname.startsWith('/api/'));
}

describe('idle page', () => {
  test('shows every initial text and the idle server state', async () => {
    const status = (await server.api('/api/status')).json;
    const token = (await server.api('/api/token')).json.token;
    const text = async (sel) => (await page.locator(sel).textContent()).trim();

    assert.equal(await page.title(), 'LUMRA Server');
    const body = await page.evaluate(() => [...document.body.children]
      .filter((e) => e.tagName !== 'SCRIPT').map((e) => e.textContent).join(' '));
    for (const t of ['Media Server', 'Live recorder status and schedule', 'Uptime', 'Local IP',
      'LAN reachability', 'Public IP', 'WAN address', 'Server Port', 'Listening port', 'Connection',
      'Connected', 'Ready for commands', 'Scheduled Programs', 'programs', 'View Schedule ↗',
      'Recordings', 'recordings', 'View Recordings ↗', 'Recording Activity', 'Streaming Activities',
      'View Devices ↗', 'Server Settings', 'Configure storage location and access token.',
      'Storage Location', 'Access Token (only for external connections)',
      'Require token for local connections', 'Apply', 'Regenerate', 'Download Logs ↧',
      'Export logs to share with support.', 'Recording URL',
      'Return full URLs only when recordings are stored on another device. Otherwise returns the local path.',
      'Use full URL for remote storage', 'NAS output format: merged TS (MP4 remux disabled)']) {
      assert.ok(body.includes(t), `page lacks "${t}"`);
    }
    assert.equal(await page.locator('header img').getAttribute('src'), '/lumra_logo.png');
    assert.equal(await page.locator('header img').getAttribute('alt'), 'LUMRA');
    assert.equal(await page.locator('link[rel=icon]').getAttribute('href'), '/favicon.png');

    // The build version is outside input: shown as text, its markup inert.
    assert.equal(await text('#buildVersion'), BUILD_VERSION);
    assert.equal(await page.locator('#bv').count(), 0);
    assert.match(await text('#uptime'), /^\d{2}h \d{2}m \d{2}s$/);
    assert.equal(await text('#statusText'), 'Idle');
    assert.equal(await text('#recordingState'), 'Idle');
    assert.equal(await text('#recordingTitle'), 'No active recording.');
    assert.equal(await text('#recordingWindow'), '--');
    assert.equal(await text('#activityTag'), 'STANDBY');
    assert.equal(await text('#activityLine'), 'No active recording.');
    assert.equal(await text('#streamTag'), 'IDLE');
    assert.equal(await text('#streamLine'), 'No active streams right now.');
    assert.equal(await page.locator('#stopRecording').isVisible(), false);
    assert.equal(await text('#localIP'), status.localIP || '127.0.0.1');
    assert.equal(await text('#publicIP'), status.publicIP || '-');
    assert.equal(await text('#serverPort'), String(server.pagePort));
    assert.equal(await text('#scheduledCount'), '0');
    assert.equal(await text('#recordingsCount'), '0');

    // Settings and token as the server has them; the MP4 switch off and
    // disabled.
    assert.equal(await page.inputValue('#recordingsDir'), server.recordingsDir);
    assert.equal(await page.isChecked('#useFullURL'), false);
    assert.equal(await page.isChecked('#requireLocalToken'), false);
    assert.equal(await page.isChecked('#remuxToMP4'), false);
    assert.equal(await page.isDisabled('#remuxToMP4'), true);
    assert.equal(await page.inputValue('#accessToken'), token);
    assert.equal(await page.getAttribute('#accessToken', 'readonly'), '');
    assert.equal(await page.isDisabled('#regenerateToken'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('lumraAccessToken')), token);

    // The drawers' empty texts.
    for (const [button, id, empty] of [['View Recordings ↗', 'recordingsDrawer', 'No recordings yet.'],
      ['View Schedule ↗', 'scheduleDrawer', 'No scheduled items.'],
      ['View Devices ↗', 'devicesDrawer', 'No active streams.']]) {
      await openDrawer(page, button, id);
      assert.equal((await page.locator(`#${id} .drawer-body`).innerText()).trim(), empty);
      await closeDrawers(page);
    }
    assert.deepEqual(await page.evaluate(() => window.__injected), []);
  });

  test('starts with token, settings, status, recordings, schedule, in that order, with the token', async () => {
    const token = (await server.api('/api/token')).json.token;
    const first = apiRequests().slice(0, 5);
    assert.deepEqual(first.map((r) => `${r.method()} ${new URL(r.url()).pathname}`),
      ['GET /api/token', 'GET /api/config', 'GET /api/status', 'GET /api/recordings', 'GET /api/scheduled']);
    // The token request may go out before any token is known; every later
    // one carries it, and the page never calls the account endpoints.
    for (const r of apiRequests().slice(1)) {
      assert.equal(r.headers().authorization, `Bearer ${token}`, r.url());
    }
    // Every request past the browser's cache.
    const fetches = await page.evaluate(() => window.__fetches);
    assert.ok(fetches.length >= 5);
    for (const f of fetches) assert.equal(f.cache, 'no-store', f.path);
    for (const r of requests) {
      assert.equal(new URL(r.url()).origin, server.origin, r.url());
      assert.ok(!/\/api\/(auth|playlists)/.test(r.url()), r.url());
      assert.equal(r.headers()['x-lumra-ui'], undefined);
    }
  });

  test('looks finished at 1280 and 390 px wide, and stacks at 680 px', async () => {
    await shot(page, 'idle');
    const layout = async (width) => {
      await page.setViewportSize({ width, height: 900 });
      return page.evaluate(() => {
        const header = getComputedStyle(document.querySelector('header')).flexDirection;
        const wide = document.querySelector('#recordingCard').getBoundingClientRect().width;
        const grid = document.querySelector('#recordingRow').getBoundingClientRect().width;
        const small = document.querySelector('#recordingRow .card').getBoundingClientRect().width;
        const overflow = document.documentElement.scrollWidth > window.innerWidth;
        return { header, wideFull: Math.abs(wide - grid) < 1, wideTwice: wide > 1.9 * small, overflow };
      });
    };
    assert.deepEqual(await layout(1280), { header: 'row', wideFull: false, wideTwice: true, overflow: false });
    assert.equal((await layout(681)).header, 'row');
    assert.deepEqual(await layout(680), { header: 'column', wideFull: true, wideTwice: true, overflow: false });
    const narrow = await layout(390);
    assert.equal(narrow.header, 'column');
    assert.equal(narrow.overflow, false);
    await shot(page, 'idle');
    // A drawer is at most 520 px wide, or 90 % of a narrow window.
    await openDrawer(page, 'View Recordings ↗', 'recordingsDrawer');
    assert.equal(Math.round((await page.locator('#recordingsDrawer').boundingBox()).width), 351);
    await page.mouse.click(10, 450);  // the backdrop closes it
    await page.waitForFunction(() => document.querySelectorAll('.drawer.open').length === 0);
    await page.setViewportSize({ width: 1280, height: 900 });
    await openDrawer(page, 'View Recordings ↗', 'recordingsDrawer');
    assert.equal(Math.round((await page.locator('#recordingsDrawer').boundingBox()).width), 520);
    await closeDrawers(page);
  });
});

describe('copying', () => {
  test('a card copies its value and reads "Copied" for a moment', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    const button = page.locator('[data-copy="serverPort"]');
    await button.click();
    assert.equal(await button.textContent(), 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), String(server.pagePort));
    await page.waitForFunction(() => document.querySelector('[data-copy="serverPort"]').textContent === 'Copy',
      null, { timeout: 3000 });
  });

  test('on a plain-http page without a clipboard interface, the token and a card still copy', async () => {
    const plain = await context.newPage();
    try {
      await plain.addInitScript(() => {
        window.__copied = [];
        document.addEventListener('copy', () => window.__copied.push(String(document.getSelection())));
      });
      await loaded(plain, () => plain.goto(`http://${PLAIN_HTTP_HOST}:${server.pagePort}/`));
      assert.equal(await plain.evaluate(() => window.isSecureContext), false);
      assert.equal(await plain.evaluate(() => navigator.clipboard), undefined);
      const token = await plain.inputValue('#accessToken');
      assert.match(token, /^[0-9A-F]{64}$/);
      const errors = [];
      plain.on('pageerror', (e) => errors.push(e.message));
      await plain.click('#copyToken');
      await plain.locator('[data-copy="serverPort"]').click();
      await plain.waitForFunction(() => window.__copied.length === 2, null, { timeout: 3000 });
      assert.deepEqual(await plain.evaluate(() => window.__copied), [token, String(server.pagePort)]);
      assert.equal(await plain.locator('[data-copy="serverPort"]').textContent(), 'Copied');
      assert.deepEqual(errors, []);
      // The hidden field is gone again.
      assert.equal(await plain.locator('textarea').count(), 0);
    } finally {
      await plain.close();
    }
  });
});

describe('logs', () => {
  test('"Download Logs" saves the log through the Authorization header, never a URL with the token', async () => {
    const token = (await server.api('/api/token')).json.token;
    const [download, request] = await Promise.all([
      page.waitForEvent('download'),
      page.waitForRequest((r) => new URL(r.url()).pathname === '/api/logs'),
      page.click('#downloadLogs'),
    ]);
    assert.equal(download.suggestedFilename(), 'lumra-server-logs.txt');
    assert.equal(request.headers().authorization, `Bearer ${token}`);
    assert.ok(!request.url().includes(token));
    assert.ok(!download.url().includes(token), download.url());
    assert.match(download.url(), /^blob:/);
    const saved = fs.readFileSync(await download.path(), 'utf8');
    assert.match(saved, /LUMRA NAS server listening on 127\.0\.0\.1:/);
  });
});

describe('settings', () => {
  test('"Apply" sends the settings in their order with the page\'s host and port; a reload shows them', async () => {
    const dir = path.join(tempDir('lumra-browser-store-'), 'Recordings Two');
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    try {
      await page.fill('#recordingsDir', `  ${dir}/  `);
      await page.locator('label:has(#useFullURL)').click();
      await page.locator('label:has(#requireLocalToken)').click();
      const [post] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/config')),
        page.click('#applySettings'),
      ]);
      assert.equal(post.postData(), JSON.stringify({ recordingsDir: `${dir}/`, useFullURL: true,
        remuxToMP4: false, publicHost: '127.0.0.1', publicPort: server.pagePort, requireLocalToken: true }));
      assert.equal(post.headers()['content-type'], 'application/json');
      await waitForDialogs(dialogs, 1);
      assert.deepEqual(dialogs, ['Settings applied.']);

      // The server now asks local peers for the token too: the page, which
      // holds it, keeps working after a reload and shows what was stored.
      const token = await page.inputValue('#accessToken');
      assert.equal((await server.api('/api/config')).status, 401);
      const stored = (await server.api('/api/config', { token })).json;
      assert.equal(stored.recordingsDir, dir);
      await loaded(page, () => page.reload());
      assert.equal(await page.inputValue('#recordingsDir'), dir);
      assert.equal(await page.isChecked('#useFullURL'), true);
      assert.equal(await page.isChecked('#requireLocalToken'), true);
      assert.equal(await page.inputValue('#accessToken'), token);
      assert.equal((await page.locator('#statusText').textContent()), 'Idle');
      assert.match(await page.locator('#uptime').textContent(), /^\d{2}h/);

      // A directory the server refuses: the message, and the stored value
      // back in the field.
      await page.fill('#recordingsDir', 'relative/dir');
      await page.click('#applySettings');
      await waitForDialogs(dialogs, 2);
      assert.equal(dialogs[1], 'Failed to apply settings.');
      await page.waitForFunction((d) => document.getElementById('recordingsDir').value === d, dir);

      // Back to the defaults, so that the next tests run as before.
      await page.locator('label:has(#requireLocalToken)').click();
      await page.click('#applySettings');
      await waitForDialogs(dialogs, 3);
      assert.equal(dialogs[2], 'Settings applied.');
      assert.equal((await server.api('/api/config')).status, 200);
    } finally {
      page.removeAllListeners('dialog');
    }
  });

  test('"Regenerate" replaces the token in the field, in memory and in storage', async () => {
    const before = await page.inputValue('#accessToken');
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/token') && r.request().method() === 'GET'),
      page.click('#regenerateToken'),
    ]);
    const now = (await server.api('/api/token')).json.token;
    assert.notEqual(now, before);
    await page.waitForFunction((t) => document.getElementById('accessToken').value === t, now);
    assert.equal(await page.evaluate(() => localStorage.getItem('lumraAccessToken')), now);
    const [next] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/status')),
      page.evaluate(() => tick()),
    ]);
    assert.equal(next.headers().authorization, `Bearer ${now}`);
  });

  test('"Regenerate" is disabled when the token is fixed at launch', async () => {
    const locked = await Server.start({ name: 'locked-server', env: { TOKEN: 'fixed-launch-token' } });
    const other = await newContext(browser, [locked]);
    try {
      const p = await other.newPage();
      await loaded(p, () => p.goto(locked.origin + '/'));
      assert.equal(await p.inputValue('#accessToken'), 'fixed-launch-token');
      assert.equal(await p.isDisabled('#regenerateToken'), true);
      assert.equal(await p.evaluate(() => localStorage.getItem('lumraAccessToken')), 'fixed-launch-token');
    } finally {
      await other.close();
      await locked.stop();
    }
  });
});

async function waitForDialogs(dialogs, n) {
  const end = Date.now() + 10000;
  while (dialogs.length < n) {
    if (Date.now() > end) throw new Error(`wanted ${n} dialogs, saw ${JSON.stringify(dialogs)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
