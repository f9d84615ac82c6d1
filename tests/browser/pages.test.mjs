// Every page of the default site on a phone (390 px wide: nothing wider
// than the screen), every label tied to its control, the login page that
// no other page can frame, the Goodbye page, a failed login that keeps the
// name, and the menu as a text browser reads it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { caller, Demo } from './harness.mjs';

const phone = { width: 390, height: 844 };

// How far the page reaches past the right edge of the screen, in CSS px.
async function overflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
}

// Labels without a control, and form controls without a label.
async function unlabelled(page) {
  return page.evaluate(() => {
    const bad = [];
    for (const l of document.querySelectorAll('label')) if (!l.control) bad.push(`label "${l.textContent}"`);
    for (const c of document.querySelectorAll('input, select, textarea')) {
      if (['hidden', 'submit', 'button'].includes(c.type)) continue;
      if (!c.labels || c.labels.length === 0) bad.push(`control ${c.name}`);
    }
    return bad;
  });
}

describe('pages on a phone', () => {
  const demo = new Demo();
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
    await page.setViewportSize(phone);
  });
  after(async () => { await demo.stop(); });

  // Opens a page, checks its width and labels, keeps a screenshot.
  async function check(name, url) {
    if (url) await page.goto(url);
    await demo.shot(`30-phone-${name}`);
    assert.ok(await overflow(page) <= 0, `${name} is wider than ${phone.width} px`);
    assert.deepEqual(await unlabelled(page), [], name);
  }

  test('the login pages fit and a failed login keeps the name', async () => {
    await check('index', demo.base);
    await check('start', demo.pageUrl('start'));
    await check('signup', demo.pageUrl('signup'));
    await demo.login(caller.name, 'not-the-password');
    await check('login-failed');
    assert.equal(await page.inputValue('#kiv_username'), caller.name);
    assert.equal(await page.inputValue('#kiv_password'), '');
    await check('not-found', demo.pageUrl('nosuchpage'));
    assert.equal(await page.locator('h1').innerText(), 'Page not found');
  });

  test('every page of a caller fits', async () => {
    await demo.login(caller.name, caller.password);
    await check('menu');
    assert.match(await page.locator('.welcome').innerText(), /Welcome, Test Caller! This is your first call\./);
    // Something wide on the pages: a long location in the tables.
    await page.goto(demo.pageUrl('settings'));
    await page.fill('#location', 'Llanfairpwllgwyngyllgogery');
    await page.click('button[name=save]');
    assert.match(page.url(), /saved=1/);
    await check('settings');
    await check('msgareas', demo.pageUrl('msgareas'));
    await check('msglist', demo.pageUrl('msglist', '&area=1'));
    await check('msgread', demo.pageUrl('msgread', '&area=1&msg=1'));
    await check('msgpost', demo.pageUrl('msgpost', '&area=1'));
    await check('fileareas', demo.pageUrl('fileareas'));
    await check('filelist', demo.pageUrl('filelist', '&area=1'));
    await page.locator('tr', { hasText: 'KivWEB web gateway for KivBBS.zip' }).locator('button:has-text("Tag")').click();
    await check('tags', demo.pageUrl('tags'));
    await check('online', demo.pageUrl('online'));
    await check('callers', demo.pageUrl('callers'));
    assert.equal(await page.locator('table.list tbody tr', { hasText: 'on now' }).count(), 1);
    await check('search', demo.pageUrl('search'));
    await check('search-results', demo.pageUrl('search', '&q=the&s=1&f=1'));
    await check('thread', demo.pageUrl('thread', '&area=1&msg=1'));
    await check('userlist', demo.pageUrl('userlist'));
    await check('no-such-area', demo.pageUrl('msglist', '&area=99'));
  });

  test('the Goodbye page shows no signed-in navigation', async () => {
    await demo.logout();
    await check('goodbye');
    assert.equal(await page.locator('h1').innerText(), 'Goodbye');
    assert.equal(await page.locator('nav').count(), 0);
  });
});

describe('framing and text browsers', () => {
  const demo = new Demo();
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
  });
  after(async () => { await demo.stop(); });

  test('no page of another site can frame the login form', async () => {
    // Another origin (localhost, not 127.0.0.1) framing the static login
    // page and the start page.
    fs.writeFileSync(`${demo.dir}/www/frame.html`,
      `<iframe src="${demo.base}"></iframe><iframe src="${demo.pageUrl('start')}"></iframe>`);
    await page.goto(`http://localhost:${demo.port}/frame.html`);
    await page.waitForTimeout(300);
    const frames = page.frames().filter((f) => f !== page.mainFrame());
    assert.equal(frames.length, 2);
    for (const f of frames) assert.equal(await f.locator('#kiv_username').count(), 0, f.url());
  });

  test('a text browser signs in and reads each menu entry with a blank between title and text', async (t) => {
    if (spawnSync('w3m', ['-version']).status !== 0) return t.skip('w3m is not installed');
    const form = `${demo.dir}/login.txt`;
    fs.writeFileSync(form, `action=1&kiv_username=${encodeURIComponent(caller.name)}&kiv_password=${caller.password}`);
    // The login's redirect and cookies lead w3m to the menu.
    const r = spawnSync('w3m', ['-dump', '-cols', '100', '-o', 'use_cookie=1', '-o', 'accept_cookie=1',
      '-o', 'accept_bad_cookie=1', '-post', form, demo.url()],
    { encoding: 'utf8', env: { ...process.env, HOME: demo.dir } });
    assert.match(r.stdout, /Main menu/, r.stdout + r.stderr);
    assert.match(r.stdout, /Messages Read and write in the message areas/);
    assert.match(r.stdout, /Who is online Callers on the board/);
  });
});
