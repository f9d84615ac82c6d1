// What a forum visitor expects, in a real browser: creating an account,
// the unread messages of each area with "first unread" and "Mark read",
// the search, downloading a file, a message's whole discussion and the
// board's callers. Each new page is kept as a screenshot at desktop width
// and at 390 px, where nothing may be wider than the screen.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { caller, Demo } from './harness.mjs';

const desktop = { width: 1100, height: 800 };
const phone = { width: 390, height: 844 };

describe('a forum visitor', () => {
  const demo = new Demo({ KIVWEB_SIGNUP: '1' });
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
  });
  after(async () => { await demo.stop(); });

  // The current page at both widths; on the phone nothing is wider than the screen.
  async function shots(name) {
    await page.setViewportSize(desktop);
    await demo.shot(`40-${name}`);
    await page.setViewportSize(phone);
    await demo.shot(`40-phone-${name}`);
    const wider = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wider <= 0, `${name} is ${wider} px wider than the phone`);
    await page.setViewportSize(desktop);
  }

  test('a visitor creates an account and logs in with it', async () => {
    await page.goto(demo.pageUrl('start'));
    await page.click('text=Create an account');
    await shots('signup');
    await page.fill('#name', 'Dora Newcomer');
    await page.fill('#location', 'Delft');
    await page.fill('#password', 'dora4web');
    await page.fill('#password2', 'dora4web');
    await page.click('button:has-text("Create the account")');
    assert.match(await page.locator('p.note').innerText(), /Your account Dora Newcomer is ready/);
    await shots('signup-done');
    // The same name again is taken, whatever its case.
    await page.goto(demo.pageUrl('signup'));
    await page.fill('#name', 'dora newcomer');
    await page.fill('#password', 'other4web');
    await page.fill('#password2', 'other4web');
    await page.click('button:has-text("Create the account")');
    assert.match(await page.locator('p.problem').innerText(), /That name is taken/);
    await demo.login('Dora Newcomer', 'dora4web');
    assert.match(page.url(), /script=menu/);
    await demo.logout();
  });

  test('the areas page counts unread messages, leads to the first and marks an area read', async () => {
    await demo.login(caller.name, caller.password);
    await page.goto(demo.pageUrl('msgareas'));
    await shots('msgareas-unread');
    const general = page.locator('tr', { hasText: 'General chat' });
    assert.equal(await general.locator('td.num').nth(1).innerText(), '3');
    await general.locator('td.num a').click();
    assert.match(page.url(), /script=msgread&area=1&msg=1/);
    await page.goto(demo.pageUrl('msgareas'));
    assert.equal(await general.locator('td.num').nth(1).innerText(), '2');
    const hudson = page.locator('tr', { hasText: 'Hudson board' });
    await hudson.locator('button:has-text("Mark read")').click();
    assert.match(page.url(), /script=msgareas/);
    assert.equal(await page.locator('tr', { hasText: 'Hudson board' }).locator('td.num').nth(1).innerText(), '0');
  });

  test('the search finds subjects and senders everywhere and text in one area', async () => {
    await page.goto(demo.pageUrl('msgareas'));
    await page.fill('#q', 'amsterdam');
    await page.click('form.search button');
    assert.match(await page.locator('table.results').innerText(), /Hello from Amsterdam/);
    await shots('search');
    await page.goto(demo.pageUrl('search'));
    await page.fill('#q', 'old modems');
    await page.check('input[name=x]');
    await page.selectOption('#in', { label: 'General chat' });
    await page.click('form.search button');
    assert.match(await page.locator('table.results').innerText(), /meeting on Friday/);
    await shots('search-text');
  });

  test('a file downloads under its long name; a refusal explains itself', async () => {
    await page.goto(demo.pageUrl('filelist', '&area=1'));
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('a:has-text("KivWEB web gateway for KivBBS.zip")'),
    ]);
    assert.equal(download.suggestedFilename(), 'KivWEB web gateway for KivBBS.zip');
    assert.equal(fs.readFileSync(await download.path()).length, 4096);
    // The tagged files download one by one from the tag list.
    await page.goto(demo.pageUrl('filelist', '&area=1'));
    await page.locator('tr', { hasText: 'NODELIST.Z99' }).locator('button:has-text("Tag")').click();
    await page.goto(demo.pageUrl('tags'));
    const [tagged] = await Promise.all([page.waitForEvent('download'), page.click('td.name a:has-text("NODELIST.Z99")')]);
    assert.equal(tagged.suggestedFilename(), 'NODELIST.Z99');
    assert.equal(fs.readFileSync(await tagged.path()).length, 20000);
    await shots('tags-download');
    await page.goto(demo.pageUrl('download', '&area=1&file=7'));
    assert.match(await page.locator('p.problem').innerText(), /no such file/);
    await shots('download-refused');
  });

  test('a reply leads to its whole discussion; the callers are listed', async () => {
    await page.goto(demo.pageUrl('msgread', '&area=1&msg=2'));
    await page.click('text=The whole discussion');
    assert.match(page.url(), /script=thread&area=1&msg=2/);
    assert.equal(await page.locator('article.message').count(), 2);
    assert.equal(await page.locator('article.message.depth1').count(), 1);
    await shots('thread');
    await page.goto(demo.pageUrl('userlist'));
    assert.match(await page.locator('table.list').innerText(), /Dora Newcomer\s+Delft/);
    await shots('userlist');
    // The site's icon is there for the browser's tab.
    const icon = await page.request.get(demo.pageUrl('favicon'));
    assert.equal(icon.headers()['content-type'], 'image/svg+xml');
  });
});

describe('writing with a preview', () => {
  const demo = new Demo();
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
    await demo.login(caller.name, caller.password);
  });
  after(async () => { await demo.stop(); });

  test('the preview shows the message as it will read and posts nothing', async () => {
    await page.goto(demo.pageUrl('msgpost', '&area=1'));
    await page.fill('#subject', 'Looking ahead');
    await page.fill('#text', '> quoted <b>line</b>\nSee https://example.org/ for more.');
    await page.click('button[name=preview]');
    const preview = page.locator('article.preview');
    assert.match(await preview.innerText(), /Looking ahead/);
    assert.match(await preview.locator('.quote').innerText(), /quoted <b>line<\/b>/);
    assert.equal(await preview.locator('a[href="https://example.org/"]').count(), 1);
    assert.equal(await page.inputValue('#subject'), 'Looking ahead');
    for (const size of [{ width: 1100, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      await demo.shot(size.width === 390 ? '40-phone-preview' : '40-preview');
    }
    await page.setViewportSize({ width: 1100, height: 800 });
    // Nothing was posted: the area still has its three messages.
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    assert.equal(await page.locator('table.list tbody tr').count(), 3);
    await page.goto(demo.pageUrl('msgpost', '&area=1'));
    await page.fill('#subject', 'Looking ahead');
    await page.fill('#text', 'Posted after all.');
    await page.click('button[name=preview]');
    await page.click('button[name=post]');
    assert.match(page.url(), /script=msgread&area=1&msg=4/);
  });
});

describe('a guest, and back after the login', () => {
  const demo = new Demo({ KIVWEB_GUEST_READ: '1' });
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
  });
  after(async () => { await demo.stop(); });

  test('a guest reads the public areas; the login leads back to the page asked for', async () => {
    await page.goto(demo.pageUrl('msgareas'));
    assert.match(await page.locator('p.note').innerText(), /reading as a guest/);
    assert.equal(await page.locator('table.list tbody tr').count(), 2);
    await page.setViewportSize({ width: 390, height: 844 });
    await demo.shot('40-phone-guest-areas');
    await page.setViewportSize({ width: 1100, height: 800 });
    await demo.shot('40-guest-areas');
    await page.click('text=General chat');
    await page.click('text=Café meeting on Friday');
    assert.match(await page.locator('.text').innerText(), /Bring your old modems/);
    // The Hudson board is for callers: its page asks for the login and
    // comes back to it afterwards.
    await page.goto(demo.pageUrl('msgread', '&area=4&msg=2'));
    assert.equal(await page.locator('h1').innerText(), 'Please log in');
    await page.fill('#kiv_username', caller.name);
    await page.fill('#kiv_password', caller.password);
    await Promise.all([page.waitForURL(/script=msgread&area=4&msg=2/), page.click('form.login button[type=submit]')]);
    assert.match(await page.locator('.text').innerText(), /served boards for decades/);
  });

  test('a long message list has page numbers either way', async () => {
    for (let i = 1; i <= 22; ++i) {
      await page.goto(demo.pageUrl('msgpost', '&area=1'));
      await page.fill('#subject', `Counting ${i}`);
      await page.fill('#text', `Message ${i} of a long list.`);
      await page.click('button[name=post]');
    }
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    assert.equal(await page.locator('nav.pager strong').innerText(), '1');
    await page.click('nav.pager >> text=2');
    assert.equal(await page.locator('table.list tbody tr').count(), 5);
    await demo.shot('40-msglist-pages');
    await page.click('text=Newest first');
    assert.match(await page.locator('table.list tbody tr').first().innerText(), /Counting 22/);
    await page.setViewportSize({ width: 390, height: 844 });
    await demo.shot('40-phone-msglist-pages');
    const wider = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wider <= 0, `the list is ${wider} px wider than the phone`);
    await page.setViewportSize({ width: 1100, height: 800 });
  });
});
