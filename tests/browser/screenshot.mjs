// Takes the README's picture of the page with results: starts the demo back
// end and velmora (the built binaries, as the tests do), logs in as the demo
// user, searches for a name and saves the page to docs/screenshot.png.
//
//   node tests/browser/screenshot.mjs [NAME] [OUT.png]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loginAccepted, openPage, search, startSystem } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const name = process.argv[2] || 'Smith';
const out = path.resolve(process.argv[3] || path.join(here, '..', '..', 'docs', 'screenshot.png'));

const system = await startSystem();
try {
  const { context, page } = await openPage(system.browser);
  await loginAccepted(page);
  await search(page, name);
  await page.locator('#IWRSearchGrid').waitFor();
  await page.screenshot({ path: out, clip: { x: 0, y: 0, width: 804, height: 618 } });
  await context.close();
  console.log(`wrote ${out}`);
} finally {
  await system.stop();
}
