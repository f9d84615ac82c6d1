// The file pages in a real browser: areas, the file list with long names
// and descriptions, tagging and untagging, and the tag list's total.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { caller, Demo } from './harness.mjs';

describe('file areas', () => {
  const demo = new Demo();
  let page;
  before(async () => {
    await demo.start();
    page = demo.page;
    await demo.login(caller.name, caller.password);
  });
  after(async () => { await demo.stop(); });

  test('the file area lists its files with long names, sizes and descriptions', async () => {
    await page.click('nav >> text=Files');
    assert.match(await page.locator('table.list tbody tr').first().innerText(), /Demo files\s+3/);
    await page.click('text=Demo files');
    await demo.shot('20-file-list');
    const rows = page.locator('table.list tbody tr');
    assert.equal(await rows.count(), 3);
    const zip = rows.filter({ hasText: 'KivWEB web gateway for KivBBS.zip' });
    assert.equal(await zip.count(), 1);
    assert.match(await zip.innerText(), /4 KB/);
    assert.match(await zip.innerText(), /Serves the board's messages and files/);
  });

  test('tagging files fills the tag list with its total size; untagging empties it', async () => {
    await page.locator('tr', { hasText: 'KIVWEB web gateway' }).count();
    await page.locator('tr', { hasText: 'KivWEB web gateway for KivBBS.zip' }).locator('button:has-text("Tag")').click();
    assert.equal(await page.locator('tr', { hasText: 'KivWEB web gateway for KivBBS.zip' }).locator('button:has-text("Untag")').count(), 1);
    await page.locator('tr', { hasText: 'NODELIST.Z99' }).locator('button:has-text("Tag")').click();
    await page.click('text=Your tagged files');
    await demo.shot('21-tags');
    assert.equal(await page.locator('table.list tbody tr').count(), 2);
    assert.match(await page.locator('table.list tfoot').innerText(), /2 files\s+24 KB/);
    await page.locator('tr', { hasText: 'NODELIST.Z99' }).locator('button:has-text("Untag")').click();
    assert.equal(await page.locator('table.list tbody tr').count(), 1);
    assert.match(await page.locator('table.list tfoot').innerText(), /1 file\s+4 KB/);
    // The tag list names the file by its long name.
    assert.equal(await page.locator('table.list tbody td.name').innerText(), 'KivWEB web gateway for KivBBS.zip');
    // Another caller's list is his own.
    assert.ok(demo.file(`tags/3.ra`).length === 50);
  });
});
