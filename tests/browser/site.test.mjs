// A visitor's call in a real browser: a wrong password, the login, the
// menu, who is online, today's callers, the settings, a forged form, the
// logout, and the old cookies refused afterwards, also after a new login.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { caller, Demo } from './harness.mjs';

describe('the default site', () => {
  const demo = new Demo();
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
  });
  after(async () => { await demo.stop(); });

  test('a wrong password shows the error page and logs nobody in', async () => {
    await demo.login(caller.name, 'not-the-password');
    await demo.shot('01-wrong-password');
    assert.equal(await page.locator('h1').innerText(), 'Login failed');
    assert.match(await page.locator('p.problem').innerText(), /name or the password is not right/);
    assert.equal((await demo.cookies()).length, 0);
    // The login form is offered again.
    assert.equal(await page.locator('#kiv_username').count(), 1);
  });

  test('an unknown name gets the same answer as a wrong password', async () => {
    await demo.login('Nobody Here', 'whatever');
    assert.equal(await page.locator('h1').innerText(), 'Login failed');
  });

  test('logging in shows the main menu with the caller\'s details', async () => {
    await demo.login(caller.name, caller.password);
    await demo.shot('02-menu');
    assert.match(page.url(), /script=menu/);
    assert.equal(await page.locator('h1').innerText(), 'Main menu');
    assert.equal(await page.locator('.card h2').innerText(), caller.name);
    assert.match(await page.locator('header.banner').innerText(), /KivWEB Demo Board/);
    const cookies = await demo.cookies();
    assert.deepEqual(cookies.map((c) => c.name).sort(), ['kivsid', 'kivtok', 'uin', 'uip', 'uir']);
    assert.match(cookies.find((c) => c.name === 'kivsid').value, /^[0-9a-f]{32}$/);
    for (const c of cookies) {
      assert.equal(c.httpOnly, true, c.name);
      assert.equal(c.sameSite, 'Lax', c.name);
      assert.equal(c.path, '/', c.name);
      assert.equal(c.secure, false, c.name);  // plain HTTP here
    }
    assert.ok(Number(cookies.find((c) => c.name === 'uin').value) >= 1000);
  });

  test('who is online lists the caller on a web node', async () => {
    await page.click('nav >> text=Who is online');
    await demo.shot('03-online');
    const row = page.locator('table.list tbody tr', { hasText: caller.name });
    assert.equal(await row.count(), 1);
    assert.match(await row.innerText(), /web/);
    assert.match(await row.innerText(), /Who is on/);
  });

  test('today\'s callers opens', async () => {
    await page.click('nav >> text=Today\'s callers');
    await demo.shot('04-callers');
    assert.equal(await page.locator('h1').innerText(), 'Today\'s callers');
  });

  test('the settings are saved and markup in them is shown as text', async () => {
    await page.click('nav >> text=Settings');
    await page.fill('#location', 'Zürich <b>x</b>');
    await page.click('button[name=save]');
    await demo.shot('05-settings');
    assert.match(await page.locator('p.note').innerText(), /settings are saved/);
    assert.equal(await page.inputValue('#location'), 'Zürich <b>x</b>');
    await page.click('nav >> text=Menu');
    assert.equal(await page.locator('.card b').count(), 0);
    assert.match(await page.locator('.card').innerText(), /Zürich <b>x<\/b>/);
  });

  test('a form without the session token changes nothing', async () => {
    const r = await page.request.post(demo.url(), {
      form: { action: '3', script: 'settings', save: '1', location: 'Forged', handle: '' },
    });
    assert.match(await r.text(), /Nothing was changed/);
    await page.goto(demo.pageUrl('settings'));
    assert.equal(await page.inputValue('#location'), 'Zürich <b>x</b>');
    // A logout without the token is refused too.
    const out = await page.request.post(demo.url(), { form: { action: '2' } });
    assert.match(await out.text(), /Access denied/);
    await page.goto(demo.pageUrl('menu'));
    assert.equal(await page.locator('h1').innerText(), 'Main menu');
  });

  test('logging out drops the cookies and the old ones are refused', async () => {
    const old = await demo.cookies();
    await page.goto(demo.pageUrl('menu'));
    await page.click('form.logout button');
    await demo.shot('06-logout');
    assert.equal(await page.locator('h1').innerText(), 'Goodbye');
    assert.equal((await demo.cookies()).length, 0);
    await demo.context.addCookies(old);
    await page.goto(demo.pageUrl('menu'));
    await demo.shot('07-old-cookies');
    assert.equal(await page.locator('h1').innerText(), 'Please log in');
    // The call is booked in today's callers, and the new call is there as
    // the one on now.
    await demo.login(caller.name, caller.password);
    await page.goto(demo.pageUrl('callers'));
    assert.equal(await page.locator('table.list tbody tr', { hasText: caller.name }).count(), 2);
    assert.equal(await page.locator('table.list tbody tr', { hasText: 'on now' }).count(), 1);
  });

  test('a login form on another site signs nobody in', async () => {
    await demo.logout();
    await demo.context.clearCookies();
    // A page of another origin (localhost is not 127.0.0.1 to the browser)
    // whose form posts the caller's name and password to the board.
    const other = demo.base.replace('127.0.0.1', 'localhost') + 'elsewhere.html';
    await page.route(other, (route) => route.fulfill({
      contentType: 'text/html',
      body: `<form method="post" action="${demo.url()}">
        <input type="hidden" name="action" value="1">
        <input type="hidden" name="kiv_username" value="${caller.name}">
        <input type="hidden" name="kiv_password" value="${caller.password}">
        <button type="submit">Win a prize</button></form>`,
    }));
    await page.goto(other);
    await Promise.all([page.waitForURL('**/kivweb.cgi**'), page.click('button')]);
    assert.equal(await page.locator('h1').innerText(), 'Access denied');
    assert.match(await page.locator('main').innerText(), /did not come from this board/);
    assert.equal((await demo.cookies()).length, 0);
    await page.unroute(other);
    // The board's own form still signs in.
    await demo.login(caller.name, caller.password);
    assert.equal(await page.locator('h1').innerText(), 'Main menu');
  });

  test('after a new login the old cookies open nothing, even with the new node', async () => {
    // The earlier login's cookies, its secret included, pointed at the node
    // the caller holds now; then the numbers without any secret.
    const previous = await demo.cookies();
    await demo.logout();
    await demo.login(caller.name, caller.password);
    const fresh = await demo.cookies();
    const node = fresh.find((c) => c.name === 'uin').value;
    for (const without of [false, true]) {
      await demo.context.clearCookies();
      await demo.context.addCookies(previous
        .filter((c) => !(without && c.name === 'kivsid'))
        .map((c) => (c.name === 'uin' ? { ...c, value: node } : c)));
      await page.goto(demo.pageUrl('menu'));
      assert.equal(await page.locator('h1').innerText(), 'Please log in', `without secret: ${without}`);
      await page.goto(demo.pageUrl('settings'));
      assert.equal(await page.locator('h1').innerText(), 'Please log in');
    }
    // The new login's own cookies still work, and its logout ends them too.
    await demo.context.clearCookies();
    await demo.context.addCookies(fresh);
    await page.goto(demo.pageUrl('menu'));
    assert.equal(await page.locator('h1').innerText(), 'Main menu');
    await demo.logout();
    await demo.context.addCookies(fresh);
    await page.goto(demo.pageUrl('menu'));
    assert.equal(await page.locator('h1').innerText(), 'Please log in');
  });
});
