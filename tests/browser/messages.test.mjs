// The message pages in a real browser: the areas of every format, reading,
// posting, replying, deleting, and the Atom feed of a public area.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { caller, Demo } from './harness.mjs';

describe('message areas', () => {
  const demo = new Demo();
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
    await demo.login(caller.name, caller.password);
  });
  after(async () => { await demo.stop(); });

  const areas = ['General chat', 'Fidonet chatter', 'Netmail', 'Hudson board', 'Squish area'];

  test('the areas of every format are listed with their message counts', async () => {
    await page.click('nav >> text=Messages');
    await demo.shot('10-message-areas');
    const rows = page.locator('table.list tbody tr');
    // The netmail area holds only a private message to somebody else, but
    // the area itself is listed.
    assert.deepEqual(await rows.locator('td:first-child a').allInnerTexts(), areas);
    assert.match(await rows.nth(0).innerText(), /JAM\s+3\b/);
    if (demo.hasFormat('Hudson')) assert.match(await rows.nth(3).innerText(), /Hudson\s+2\b/);
    if (demo.hasFormat('Squish')) assert.match(await rows.nth(4).innerText(), /Squish\s+1\b/);
  });

  for (const [name, format, subject, text] of [
    ['General chat', 'JAM', 'Welcome to the board', /local JAM message base/],
    ['Fidonet chatter', 'JAM', 'Echomail test', /\* Origin: KivWEB Demo Board/],
    ['Hudson board', 'Hudson', 'The Hudson message base', /Hudson message base of the system/],
    ['Squish area', 'Squish', 'Squish is here too', /A Squish message base/],
  ]) {
    test(`a message of ${name} reads with its kludges hidden`, async (t) => {
      if (!demo.hasFormat(format)) return t.skip(`this build has no ${format} message bases`);
      await page.click('nav >> text=Messages');
      await page.click(`table.list >> text=${name}`);
      await page.click(`table.list >> text=${subject}`);
      await demo.shot(`11-read-${name.split(' ')[0].toLowerCase()}`);
      assert.equal(await page.locator('h1').innerText(), subject);
      const body = await page.locator('pre.text').innerText();
      assert.match(body, text);
      assert.doesNotMatch(body, /MSGID|PID:/);
    });
  }

  test('markup in a message is shown as text', async () => {
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    await page.click('text=Café meeting on Friday');
    assert.match(await page.locator('pre.text').innerText(), /Bring your old modems <grin>\./);
    assert.equal(await page.locator('pre.text grin').count(), 0);
    // The reply chain of the first message links its reply, and back.
    await page.goto(demo.pageUrl('msgread', '&area=1&msg=1'));
    await page.click('p.replies a');
    assert.equal(await page.locator('h1').innerText(), 'Re: Welcome to the board');
    assert.match(await page.locator('dl.facts').innerText(), /In reply to\s+#1/);
  });

  let posted;
  test('a new message is posted and listed', async () => {
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    await page.click('text=Write a message');
    await page.fill('#subject', 'Grüße from the browser test');
    await page.fill('#text', 'First line <b>not bold</b>\nSecond line, déjà vu.');
    await demo.shot('12-write');
    await page.click('button[name=post]');
    await demo.shot('13-posted');
    assert.equal(await page.locator('h1').innerText(), 'Grüße from the browser test');
    assert.equal(await page.locator('pre.text').innerText(), 'First line <b>not bold</b>\nSecond line, déjà vu.\n');
    posted = Number(new URL(page.url()).searchParams.get('msg'));
    assert.ok(posted > 3);
    await page.click('text=Back to the list');
    assert.equal(await page.locator('table.list tbody tr', { hasText: 'Grüße from the browser test' }).count(), 1);
  });

  test('a reply quotes the original and is linked to it', async () => {
    await page.goto(demo.pageUrl('msgread', `&area=1&msg=${posted}`));
    await page.click('.actions >> text=Reply');
    assert.equal(await page.inputValue('#subject'), 'Re: Grüße from the browser test');
    // The original's lines stay lines, each quoted.
    assert.deepEqual((await page.inputValue('#text')).split('\n').filter((l) => l !== ''),
      [' TC> First line <b>not bold</b>', ' TC> Second line, déjà vu.']);
    await page.fill('#text', 'A reply.');
    await page.click('button[name=post]');
    await demo.shot('14-reply');
    assert.match(await page.locator('dl.facts').innerText(), new RegExp(`In reply to\\s+#${posted}`));
    await page.click(`dl.facts >> text=#${posted}`);
    assert.equal(await page.locator('p.replies a').count(), 1);
  });

  test('the caller deletes his own message, and only with the form token', async () => {
    const forged = await page.request.post(demo.url(), {
      form: { action: '3', script: 'msgdelete', area: '1', msg: String(posted) },
    });
    assert.match(await forged.text(), /Nothing was changed/);
    await page.goto(demo.pageUrl('msgread', `&area=1&msg=${posted}`));
    await page.click('.actions button:has-text("Delete")');
    // Asked once more; the message is still there until the answer.
    await demo.shot('15-delete-confirm');
    assert.equal(await page.locator('h1').innerText(), 'Delete this message?');
    assert.match(await page.locator('p.note').innerText(), /Grüße from the browser test/);
    await page.click('form.actions button:has-text("Delete")');
    await demo.shot('15-deleted');
    assert.match(page.url(), /script=msgdelete.*deleted=1/);
    assert.match(await page.locator('p.note').innerText(), new RegExp(`Message ${posted} has been deleted`));
    // A reload is a GET of the outcome: it deletes nothing again.
    await page.reload();
    assert.match(await page.locator('p.note').innerText(), new RegExp(`Message ${posted} has been deleted`));
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    const subjects = await page.locator('table.list tbody td a').allInnerTexts();
    assert.ok(!subjects.includes('Grüße from the browser test'), subjects.join(', '));
    assert.ok(subjects.includes('Re: Grüße from the browser test'));
    // Somebody else's message offers no delete button.
    await page.goto(demo.pageUrl('msgread', '&area=1&msg=1'));
    assert.equal(await page.locator('.actions button:has-text("Delete")').count(), 0);
  });

  test('reading a message that asks for a receipt marks it received and answers it', async () => {
    await page.goto(demo.pageUrl('msgpost', '&area=1'));
    await page.fill('#to', 'Alice Example');
    await page.fill('#subject', 'Please confirm');
    await page.fill('#text', 'Did you get this?');
    await page.check('input[name=private]');
    await page.check('input[name=receipt]');
    await page.click('button[name=post]');
    await demo.logout();
    await demo.login('Alice Example', demo.logins['Alice Example']);
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    await page.click('text=Please confirm');
    assert.match(await page.locator('pre.text').innerText(), /Did you get this\?/);
    await demo.logout();
    await demo.login(caller.name, caller.password);
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    await page.click('text=Return receipt confirmation');
    await demo.shot('16-receipt');
    assert.match(await page.locator('dl.facts').innerText(), /To\s+Test Caller/);
    assert.match(await page.locator('pre.text').innerText(), /Subj : Please confirm/);
  });

  test('a public area has a valid Atom feed with escaped content', async () => {
    const r = await page.request.get(demo.pageUrl('feed', '&area=1'), { headers: { cookie: '' } });
    assert.equal(r.status(), 200);
    assert.match(r.headers()['content-type'], /^application\/atom\+xml/);
    const xml = await r.text();
    assert.match(xml, /&lt;grin&gt;/);
    const parsed = await page.evaluate((text) => {
      const doc = new DOMParser().parseFromString(text, 'application/xml');
      if (doc.getElementsByTagName('parsererror').length) return { error: doc.documentElement.textContent };
      const ns = 'http://www.w3.org/2005/Atom';
      return {
        root: doc.documentElement.namespaceURI,
        title: doc.getElementsByTagNameNS(ns, 'title')[0].textContent,
        entries: [...doc.getElementsByTagNameNS(ns, 'entry')].map((e) => e.getElementsByTagNameNS(ns, 'title')[0].textContent),
      };
    }, xml);
    assert.equal(parsed.error, undefined, parsed.error);
    assert.equal(parsed.root, 'http://www.w3.org/2005/Atom');
    assert.match(parsed.title, /^General chat/);
    assert.ok(parsed.entries.includes('Café meeting on Friday'), parsed.entries.join(', '));
    // The area page links it; an area that needs a login has none.
    await page.goto(demo.pageUrl('msglist', '&area=1'));
    assert.equal(await page.locator('a[type="application/atom+xml"]').count(), 1);
    const closed = await page.request.get(demo.pageUrl('feed', '&area=4'));
    assert.equal(closed.status(), 404);
  });
});
