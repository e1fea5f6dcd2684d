// Debian's chromium driven by playwright-core: one launch per test file,
// nothing downloaded, no outbound connection. Every request a page makes
// goes to a server of the test on loopback or is aborted.
import path from 'node:path';
import { chromium } from 'playwright-core';
import { artifactsDir } from './server.mjs';

export const CHROMIUM = '/usr/bin/chromium';

// A host name without a dot that the browser resolves to 127.0.0.1: a page
// opened at http://nas:<port>/ is not a secure context (as a NAS reached at
// its LAN address), while http://127.0.0.1 is one.
export const PLAIN_HTTP_HOST = 'nas';

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${PLAIN_HTTP_HOST} 127.0.0.1`],
  });
}

// newContext opens a browser context whose requests may reach only the
// given servers, through their relays (Server.origin). The server writes
// its LAN address and its own port into the picture URLs of its listings;
// those requests are sent to the relay on 127.0.0.1 instead. Anything else
// is aborted (and noted in context.blocked). Every page runs pageProbe
// first.
export async function newContext(browser, servers, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  context.setDefaultTimeout(15000);
  context.blocked = [];
  await context.addInitScript(pageProbe);
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const local = url.hostname === '127.0.0.1' || url.hostname === PLAIN_HTTP_HOST;
    if (url.protocol === 'http:' && local && servers.some((s) => String(s.pagePort) === url.port)) {
      return route.continue();
    }
    const server = servers.find((s) => String(s.port) === url.port);
    if (url.protocol === 'http:' && server) {
      url.hostname = '127.0.0.1';
      url.port = String(server.pagePort);
      return route.continue({ url: url.href });
    }
    context.blocked.push(url.href);
    return route.abort();
  });
  return context;
}

// loaded runs navigate (a goto or a reload) and resolves once the new
// document has drawn the schedule, the last answer of its start-up (see
// pageProbe).
export async function loaded(page, navigate) {
  await navigate();
  await page.waitForFunction(() => window.__drawn && window.__drawn.includes('/api/scheduled'));
}

// shot saves a screenshot of the page as <name>-<width>.png in the
// artifacts folder and returns its path.
export async function shot(page, name, { fullPage = true } = {}) {
  const width = page.viewportSize().width;
  const file = path.join(artifactsDir(), `${name}-${width}.png`);
  await page.screenshot({ path: file, fullPage });
  return file;
}

// openDrawer clicks the button that opens a drawer and waits until it has
// slid in.
export async function openDrawer(page, buttonText, drawerId) {
  await page.getByRole('button', { name: buttonText }).click();
  await page.waitForFunction((id) => {
    const d = document.getElementById(id);
    return d.classList.contains('open') && getComputedStyle(d).transform === 'none';
  }, drawerId);
}

export async function closeDrawers(page) {
  await page.locator('.drawer.open [data-close]').click();
  await page.waitForFunction(() => getComputedStyle(document.getElementById('backdrop')).opacity === '0'
    && document.querySelectorAll('.drawer.open').length === 0);
}

// pageProbe is run in every page before its own script. It notes every
// fetch the page makes (window.__fetches: path, method, cache mode) and,
// a task after the page has read a JSON answer (and so drawn it), its path
// in window.__drawn and the page's time then in window.__drawnAt. Markup that ran would set window.__injected; every img
// element added is noted with its src in window.__images.
export function pageProbe() {
  window.__fetches = [];
  window.__drawn = [];
  window.__drawnAt = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const path = new URL(String(input), location.href).pathname;
    window.__fetches.push({ path, method: init.method || 'GET', cache: init.cache });
    return realFetch(input, init).then((res) => {
      const json = res.json.bind(res);
      res.json = () => json().finally(() => setTimeout(() => {
        window.__drawn.push(path);
        window.__drawnAt.push(Date.now());
      }, 0));
      return res;
    });
  };
  window.__injected = [];
  window.__images = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        const imgs = n.tagName === 'IMG' ? [n] : [...n.querySelectorAll('img')];
        for (const img of imgs) window.__images.push(img.getAttribute('src'));
      }
    }
  }).observe(document, { childList: true, subtree: true });
}
