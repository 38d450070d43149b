// The built front end in a real browser: the page served as files, with a
// fake shell standing in for the application.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { transformWithEsbuild } from 'vite';
import { installFakeShell } from '../../src/test/fake-shell.js';
import { serve } from './server.js';
import { overflowing } from './fit.js';
import { answers, argsOf, catalog, constantWav, status, wavBytes } from './pages.js';

const web = fileURLToPath(new URL('../..', import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'larkostra-web-'));
const vite = join(web, 'node_modules/vite/bin/vite.js');

function build(args, env = {}) {
	const run = spawnSync(process.execPath, [vite, 'build', ...args], {
		cwd: web,
		env: { ...process.env, ...env },
		encoding: 'utf8'
	});
	assert.equal(run.status, 0, run.stderr || run.stdout);
}

const navLabels = ['Home', 'Voice Studio', 'My Voices', 'Music Studio', 'Mix', 'Library', 'Models', 'Settings', 'About'];
const navPaths = ['/', '/voice', '/voices', '/music', '/mix', '/library', '/models', '/settings', '/about'];

let browser, app, components, dictionary;

// The window's first size, and its smallest: the flows with the most controls run there.
const first = { width: 1120, height: 720 };
const smallest = { width: 1020, height: 640 };

async function pageFor(origin, { shell = true, userAgent, answers = {}, platform = 'linux', viewport = first } = {}) {
	const context = await browser.newContext({ userAgent, viewport });
	const page = await context.newPage();
	// Waits are hang guards: a loaded machine may take long to draw.
	page.setDefaultTimeout(60_000);
	const requests = [];
	page.on('request', (r) => requests.push(new URL(r.url()).pathname));
	const errors = [];
	page.on('pageerror', (e) => errors.push(e));
	if (shell) await page.addInitScript(`(${installFakeShell.toString()})(window, ${JSON.stringify({ platform, answers })});`);
	return { page, context, requests, errors };
}

/** Polls until check answers true, so a test waits for the page to settle. */
async function until(check, what, ms = 60_000) {
	const end = Date.now() + ms;
	while (!(await check())) {
		if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
		await new Promise((r) => setTimeout(r, 25));
	}
}

const activeItems = (page) =>
	page.$$eval('nav[aria-label="Main"] a[aria-current="page"]', (links) => links.map((a) => a.textContent.trim()));

before(async () => {
	const out = process.env.LARKOSTRA_WEB_TEST_BUILD;
	const appDir = out && existsSync(join(out, 'index.html')) ? out : join(work, 'app');
	if (appDir !== out) build([], { LARKOSTRA_WEB_OUT: appDir });
	build(['--config', 'tests/browser/harness/vite.config.js', '--outDir', join(work, 'harness')]);
	app = await serve(appDir);
	components = await serve(join(work, 'harness'));
	browser = await chromium.launch({
		executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
		headless: true,
		// Playwright gives every launch a fresh profile of its own.
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
			'--autoplay-policy=no-user-gesture-required',
			// A test tone stands in for the microphone, granted without asking.
			'--use-fake-device-for-media-stream',
			'--use-fake-ui-for-media-stream'
		]
	});
	// The dictionary as the page has it, compiled from its source.
	const source = readFileSync(join(web, 'src/lib/text.ts'), 'utf8');
	const { code } = await transformWithEsbuild(source, 'text.ts', { format: 'esm' });
	writeFileSync(join(work, 'text.mjs'), code);
	dictionary = (await import(join(work, 'text.mjs'))).uiText;
});

after(async () => {
	await browser?.close();
	await app?.close();
	await components?.close();
	rmSync(work, { recursive: true, force: true });
});

describe('frame and routes', () => {
	it('navigates every item and marks only the current one', async () => {
		const { page, context, errors } = await pageFor(app.origin);
		await page.goto(app.origin + '/');
		await page.waitForSelector('main h1');
		const links = await page.$$eval('nav[aria-label="Main"] a', (as) => as.map((a) => [a.textContent.trim(), a.getAttribute('href')]));
		assert.deepEqual(links, navLabels.map((l, i) => [l, navPaths[i]]));
		for (const [i, label] of navLabels.entries()) {
			await page.click(`nav[aria-label="Main"] a[href="${navPaths[i]}"]`);
			await page.waitForURL(app.origin + navPaths[i]);
			await until(async () => (await page.textContent('main h1')) === label, label);
			assert.deepEqual(await activeItems(page), [label]);
		}
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('matches the active item with one trailing slash and lands deep links on their route', async () => {
		const { page, context } = await pageFor(app.origin);
		for (const [path, active, title] of [
			['/voice/', 'Voice Studio', 'Voice Studio'],
			['/voices', 'My Voices', 'My Voices'],
			['/voices/', 'My Voices', 'My Voices'],
			['/music', 'Music Studio', 'Music Studio'],
			['/', 'Home', 'Home'],
			['/about/', 'About', 'About']
		]) {
			await page.goto(app.origin + path);
			await page.waitForSelector('main h1');
			assert.deepEqual(await activeItems(page), [active], path);
			await page.reload();
			await page.waitForSelector('main h1');
			assert.equal(await page.textContent('main h1'), title, `${path} after reload`);
			assert.deepEqual(await activeItems(page), [active], `${path} after reload`);
		}
		await context.close();
	});

	it('shows an unknown route on the error page as plain text', async () => {
		const { page, context } = await pageFor(app.origin);
		await page.goto(app.origin + '/nowhere/%3Cb%3Ebold%3C%2Fb%3E');
		await page.waitForSelector('main h1');
		assert.equal(await page.textContent('main h1'), '404');
		assert.equal(await page.$('main b'), null);
		assert.equal(await page.$$eval('nav[aria-label="Main"] a[aria-current]', (a) => a.length), 0);
		await context.close();
	});

	it('shows three window buttons off macOS that reach the shell, none on macOS', async () => {
		const { page, context } = await pageFor(app.origin);
		await page.goto(app.origin + '/');
		const shellOps = () => page.evaluate(() => window.__fakeShell.calls.filter((c) => c.kind === 'shell').map((c) => c.name));
		const bar = page.locator('header[data-drag-region]');
		assert.equal(await bar.evaluate((e) => getComputedStyle(e).height), '44px');
		assert.equal(await bar.evaluate((e) => getComputedStyle(e).paddingLeft), '16px');
		for (const [name, op] of [
			['Minimize', 'minimize'],
			['Maximize', 'toggle_maximize'],
			['Close', 'close']
		]) {
			const button = page.getByRole('button', { name, exact: true });
			const box = await button.boundingBox();
			assert.equal(Math.round(box.width), 48);
			assert.equal(Math.round(box.height), 43);
			await button.click();
			assert.ok((await shellOps()).includes(op), op);
		}
		assert.ok(!(await shellOps()).includes('start_dragging'));
		await context.close();

		// The shell's platform decides; without a shell, the user agent does.
		const macAgent = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
		for (const [options, buttons, padding] of [
			[{ userAgent: macAgent, platform: 'macos' }, 0, '80px'],
			[{ userAgent: macAgent, platform: 'linux' }, 3, '16px'],
			[{ userAgent: macAgent, shell: false }, 0, '80px']
		]) {
			const other = await pageFor(app.origin, options);
			await other.page.goto(app.origin + '/');
			await other.page.waitForSelector('header[data-drag-region]');
			assert.equal(await other.page.locator('header[data-drag-region] button').count(), buttons, JSON.stringify(options));
			assert.equal(await other.page.locator('header[data-drag-region]').evaluate((e) => getComputedStyle(e).paddingLeft), padding);
			await other.context.close();
		}
	});

	it('starts a window move only after the held button travels more than 3 px in the bar', async () => {
		const { page, context } = await pageFor(app.origin);
		await page.goto(app.origin + '/');
		await page.waitForSelector('header[data-drag-region]');
		const drags = () => page.evaluate(() => window.__fakeShell.calls.filter((c) => c.name === 'start_dragging').length);
		// The window hears a pointer event after the bar has: once it has heard
		// the last one sent, the bar has handled them all.
		await page.evaluate(() => {
			window.__pointer = null;
			for (const type of ['pointermove', 'pointerup'])
				addEventListener(type, (e) => (window.__pointer = { type, x: e.clientX, y: e.clientY }));
		});
		const handled = (type, x, y) =>
			page.waitForFunction(([t, px, py]) => window.__pointer?.type === t && window.__pointer.x === px && window.__pointer.y === py, [type, x, y]);
		await page.mouse.move(300, 20);
		await page.mouse.down();
		await page.mouse.move(302, 21);
		await handled('pointermove', 302, 21);
		assert.equal(await drags(), 0);
		await page.mouse.move(310, 24);
		await page.mouse.move(330, 30);
		await handled('pointermove', 330, 30);
		assert.equal(await drags(), 1);
		await page.mouse.up();
		// A press on a window button or outside the bar never moves the window.
		const box = await page.getByRole('button', { name: 'Close', exact: true }).boundingBox();
		await page.mouse.move(box.x + 10, box.y + 10);
		await page.mouse.down();
		await page.mouse.move(box.x - 40, box.y + 10);
		await page.mouse.up();
		await page.mouse.move(600, 300);
		await page.mouse.down();
		await page.mouse.move(640, 320);
		await page.mouse.up();
		await handled('pointerup', 640, 320);
		assert.equal(await drags(), 1);
		await context.close();
	});

	it('draws every visible text from the dictionary', async () => {
		const strings = new Set();
		const walk = (v) => {
			if (typeof v === 'string') strings.add(v);
			else if (v && typeof v === 'object') Object.values(v).forEach(walk);
		};
		walk(dictionary);
		// Texts the dictionary builds, as the pages show them here.
		strings.add(dictionary.about.version('1.0.0'));
		assert.ok(strings.has('Voice Studio'));
		const { page, context } = await pageFor(app.origin);
		for (const path of navPaths) {
			await page.goto(app.origin + path);
			await page.waitForSelector('main h1');
			const texts = await page.evaluate(() => {
				const out = [];
				const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
				for (let n = walker.nextNode(); n; n = walker.nextNode()) {
					const el = n.parentElement;
					if (n.textContent.trim() === '') continue;
					if (!el || el.closest('script, style') || !el.checkVisibility()) continue;
					// Texts split across elements (the wordmark) are read whole.
					out.push((el.closest('.wordmark') ?? n).textContent.trim());
				}
				for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]'))
					for (const a of ['aria-label', 'title', 'placeholder']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
				return out.filter((t) => t !== '');
			});
			assert.ok(texts.length > 10, path);
			for (const text of texts) assert.ok(strings.has(text), `${path}: "${text}" is not from the dictionary`);
		}
		await context.close();
	});

	it('embeds its fonts and follows the theme', async () => {
		const { page, context } = await pageFor(app.origin);
		await page.goto(app.origin + '/voice');
		await page.waitForSelector('main h1');
		await page.evaluate(() => document.fonts.ready);
		const look = await page.evaluate(() => ({
			body: getComputedStyle(document.body).fontFamily,
			heading: getComputedStyle(document.querySelector('main h1')).fontFamily,
			inter: document.fonts.check('16px "Inter Variable"'),
			grotesk: document.fonts.check('16px "Space Grotesk Variable"'),
			background: getComputedStyle(document.body).backgroundColor,
			active: getComputedStyle(document.querySelector('a[aria-current="page"]')).backgroundColor,
			nav: getComputedStyle(document.querySelector('nav[aria-label="Main"]')).width,
			scroll: document.scrollingElement.scrollHeight <= innerHeight
		}));
		assert.match(look.body, /^"Inter Variable"/);
		assert.match(look.heading, /^"Space Grotesk Variable"/);
		assert.ok(look.inter && look.grotesk);
		assert.equal(look.background, 'rgb(247, 250, 255)');
		assert.equal(look.active, 'rgb(93, 32, 225)');
		assert.equal(look.nav, '176px');
		assert.ok(look.scroll);
		await context.close();
	});
});

describe('talking to the application', () => {
	it('makes no command in a plain browser', async () => {
		const { page, context, requests, errors } = await pageFor(app.origin, { shell: false });
		for (const path of navPaths) {
			await page.goto(app.origin + path);
			await page.waitForSelector('main h1');
		}
		// The click is handled before the window hears it; a request the page
		// makes after that is seen after any the click made.
		await page.evaluate(() => addEventListener('click', () => (window.__clicked = true)));
		await page.getByRole('button', { name: 'Close', exact: true }).click();
		await page.waitForFunction(() => window.__clicked === true);
		const probe = page.waitForRequest((r) => new URL(r.url()).pathname === '/after-close');
		await page.evaluate(() => fetch('/after-close').catch(() => null));
		await probe;
		assert.deepEqual(requests.filter((r) => r.startsWith('/__')), []);
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('starts the stores in order, then says it is ready, then takes events', async () => {
		const { page, context } = await pageFor(app.origin, { answers: { list_recordings: [] } });
		await page.goto(app.origin + '/');
		await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.name === 'ready'));
		await page.waitForFunction(() => window.__fakeShell.commands().includes('system_info'));
		const calls = await page.evaluate(() => window.__fakeShell.calls.map((c) => c.name));
		const first = ['read_preferences', 'models_location', 'list_recordings', 'list_voices'];
		assert.deepEqual(calls.slice(0, 4), first);
		assert.ok(calls.indexOf('ready') > 3, calls.join());
		await page.evaluate(() => window.__fakeShell.emit('library://changed', null));
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c) => c === 'list_recordings').length === 2);
		await context.close();
	});
});

describe('shared components', () => {
	let page, context;
	before(async () => {
		({ page, context } = await pageFor(components.origin, { shell: false }));
		await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: components.origin });
		await page.goto(components.origin + '/');
		await page.waitForSelector('[data-case="model-field"]', { state: 'attached' });
	});
	after(() => context?.close());

	const style = (selector, prop) => page.locator(selector).first().evaluate((e, p) => getComputedStyle(e)[p], prop);

	it('draws the button variants and their disabled state', async () => {
		const c = '[data-case="buttons"]';
		assert.equal(await style(`${c} button:has-text("Default")`, 'backgroundColor'), 'rgb(93, 32, 225)');
		assert.equal(await style(`${c} button:has-text("Secondary")`, 'backgroundColor'), 'rgb(29, 78, 219)');
		assert.equal(await style(`${c} button:has-text("Destructive")`, 'backgroundColor'), 'rgb(180, 35, 24)');
		assert.equal(await style(`${c} button:has-text("Disabled")`, 'opacity'), '0.6');
		assert.equal(await style(`${c} button:has-text("Default")`, 'height'), '40px');
		assert.equal(await page.getAttribute(`${c} a[data-slot="button"]`, 'draggable'), 'false');
		assert.equal(await page.getAttribute(`${c} button:has-text("Default")`, 'type'), 'button');
		const track = parseFloat(await style(`${c} [data-slot="progress"]`, 'width'));
		const fill = parseFloat(await style(`${c} [data-slot="progress"] > div`, 'width'));
		assert.ok(Math.abs(fill - 0.4 * track) < 0.5, `${fill} of ${track}`);
		await page.hover(`${c} button[aria-label="Close"]`);
		await page.waitForFunction(
			(sel) => getComputedStyle(document.querySelector(sel)).backgroundColor === 'rgb(180, 35, 24)',
			`${c} button[aria-label="Close"]`
		);
	});

	it('counts the editor in the locale and turns destructive one past the limit', async () => {
		const c = '[data-case="editor"]';
		assert.equal(await page.textContent(`${c} [data-slot="counter"]`), '10,000 / 10,000');
		assert.equal(await style(`${c} [data-slot="counter"]`, 'color'), 'rgb(100, 116, 139)');
		assert.equal(await page.getAttribute(`${c} textarea`, 'aria-invalid'), 'false');
		await page.focus(`${c} textarea`);
		await page.keyboard.press('End');
		await page.keyboard.type('😀');
		assert.equal(await page.textContent(`${c} [data-slot="counter"]`), '10,001 / 10,000');
		assert.equal(await style(`${c} [data-slot="counter"]`, 'color'), 'rgb(180, 35, 24)');
		assert.equal(await page.getAttribute(`${c} textarea`, 'aria-invalid'), 'true');
	});

	it('draws silent peaks at the minimum height, shows the length once read and fills the played part on a seek', async () => {
		const flat = await page.$$eval('[data-case="player-flat"] .bar', (bars) => bars.map((b) => b.getBoundingClientRect().height));
		assert.deepEqual(flat, [2, 2, 2, 2]);
		await page.waitForFunction(() => document.querySelector('[data-case="player-flat"] .time').textContent === '0:00 / 0:01');
		const c = '[data-case="player"]';
		const heights = await page.$$eval(`${c} .bar`, (bars) => bars.map((b) => b.getBoundingClientRect().height));
		assert.equal(Math.round(heights.at(-1)), 48);
		assert.equal(Math.round(heights[0]), 5);
		assert.equal(await page.textContent(`${c} .time`), '0:00 / 0:01');
		await page.locator(`${c} input[aria-label="Seek"]`).evaluate((input) => {
			input.value = '0.5';
			input.dispatchEvent(new Event('input', { bubbles: true }));
		});
		const played = await page.$$eval(`${c} .bar`, (bars) => bars.map((b) => getComputedStyle(b).backgroundColor));
		assert.deepEqual(played, [...Array(5).fill('rgb(29, 78, 219)'), ...Array(5).fill('rgb(220, 227, 239)')]);
		assert.equal(await page.getAttribute(`${c} button[data-slot="button"]`, 'aria-label'), 'Play');
		await page.click(`${c} button[data-slot="button"]`);
		await page.waitForFunction((sel) => document.querySelector(sel).getAttribute('aria-label') === 'Pause', `${c} button[data-slot="button"]`);
	});

	it('shows a clip title as text and marks an export', async () => {
		const c = '[data-case="clip"]';
		assert.equal(await page.locator(`${c} [data-slot="card"]`).count(), 1);
		assert.equal(await page.textContent(`${c} h2`), '<img src=x onerror="window.__injected=1"><b>Bold</b>');
		assert.equal(await page.locator(`${c} h2 img, ${c} h2 b`).count(), 0);
		assert.equal(await page.evaluate(() => window.__injected), undefined);
		assert.equal(await page.locator(`${c} [data-slot="badge"]`).count(), 0);
		await page.click(`${c} button:has-text("Export")`);
		assert.equal(await page.textContent(`${c} [data-slot="badge"]`), 'Exported');
	});

	it('decides a rename once: unchanged or empty cancels, Enter then leaving saves once', async () => {
		const c = '[data-case="rename"]';
		const events = () => page.evaluate(() => window.__events.splice(0));
		const input = `${c} input[aria-label="Name"]`;
		await page.click(`${c} .reopen`);
		await events();
		assert.equal(await page.locator(input).evaluate((e) => [e.selectionStart, e.selectionEnd].join()), '0,8');
		await page.locator(input).blur();
		assert.deepEqual(await events(), ['cancel']);
		await page.click(`${c} .reopen`);
		await page.fill(input, '   ');
		await page.press(input, 'Enter');
		assert.deepEqual(await events(), ['cancel']);
		await page.click(`${c} .reopen`);
		await page.fill(input, '  New name ');
		await page.press(input, 'Enter');
		await page.click(`${c} .reopen`);
		assert.deepEqual(await events(), ['save:New name']);
		await page.fill(input, 'Other');
		await page.press(input, 'Escape');
		assert.deepEqual(await events(), ['cancel']);
	});

	it('disables an empty copy button and says Copied after copying, at the same width', async () => {
		const c = page.locator('[data-case="copy"]');
		const copy = c.locator('[data-slot="button"]');
		assert.equal(await copy.isDisabled(), true);
		await c.locator('.fill').click();
		const before = await copy.boundingBox();
		assert.equal(await c.getByRole('button', { name: 'Copy Link', exact: true }).count(), 1);
		await copy.click();
		await c.getByRole('button', { name: 'Copied', exact: true }).waitFor();
		assert.equal(await copy.innerText(), 'Copied');
		assert.equal((await copy.boundingBox()).width, before.width);
		assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'larkostra mcp');
	});

	it('keeps one choice: segments, select and switch', async () => {
		const c = '[data-case="choices"]';
		const events = () => page.evaluate(() => window.__events.splice(0));
		await events();
		await page.click(`${c} [role="radio"]:has-text("Instrumental")`);
		assert.deepEqual(await events(), []);
		await page.click(`${c} [role="radio"]:has-text("Song")`);
		assert.deepEqual(await events(), ['segment:song']);
		assert.equal(await page.getAttribute(`${c} [role="radio"]:has-text("Song")`, 'aria-checked'), 'true');
		assert.equal(await style(`${c} [role="radio"]:has-text("Song")`, 'color'), 'rgb(29, 78, 219)');

		const trigger = `${c} [data-slot="select-trigger"]`;
		assert.equal((await page.textContent(trigger)).trim(), 'Alpha');
		await page.click(trigger);
		assert.equal(await page.locator(`${c} [data-slot="select-item"]`).count(), 3);
		await page.keyboard.press('Escape');
		assert.equal(await page.locator(`${c} [data-slot="select-content"]`).count(), 0);
		await page.click(trigger);
		await page.click(`${c} [data-slot="select-item"]:has-text("Charlie")`);
		assert.deepEqual(await events(), ['select:c']);
		assert.equal((await page.textContent(trigger)).trim(), 'Charlie');
		// Keyboard only: the pointer is moved off the list it would hover.
		await page.mouse.move(1000, 700);
		await page.focus(trigger);
		await page.keyboard.press('ArrowDown');
		await page.keyboard.press('ArrowUp');
		await page.keyboard.press('Enter');
		assert.deepEqual(await events(), ['select:b']);

		const toggle = page.getByRole('switch', { name: 'Toggle' });
		assert.equal(await toggle.getAttribute('aria-checked'), 'false');
		await toggle.click();
		assert.equal(await toggle.getAttribute('aria-checked'), 'true');
		await page.waitForFunction(() => getComputedStyle(document.querySelector('[role="switch"]')).backgroundColor === 'rgb(93, 32, 225)');
	});

	it('closes the dialog on Escape or cancel and confirms once', async () => {
		const c = '[data-case="dialog"]';
		const events = () => page.evaluate(() => window.__events.splice(0));
		await events();
		await page.click(`${c} .open-dialog`);
		const dialog = page.getByRole('alertdialog', { name: 'Delete this?' });
		assert.equal(await dialog.count(), 1);
		await page.keyboard.press('Escape');
		assert.equal(await dialog.count(), 0);
		await page.click(`${c} .open-dialog`);
		await dialog.getByRole('button', { name: 'Cancel' }).click();
		assert.equal(await dialog.count(), 0);
		await page.click(`${c} .open-dialog`);
		await dialog.getByRole('button', { name: 'Delete' }).click();
		assert.equal(await dialog.count(), 0);
		assert.deepEqual(await events(), ['confirm']);
	});

	it('binds the Advanced switch to the preference and moves sliders by their step', async () => {
		const c = '[data-case="header"]';
		const advanced = () => page.evaluate(() => window.__stores.preferencesStore.advanced);
		const toggle = page.locator(`${c} [data-slot="switch"]`);
		const before = await advanced();
		assert.equal(await toggle.getAttribute('aria-checked'), String(before));
		await page.getByRole('switch', { name: 'Advanced' }).click();
		assert.equal(await advanced(), !before);
		assert.equal(await toggle.getAttribute('aria-checked'), String(!before));
		const speed = page.getByRole('slider', { name: 'Speed' });
		await speed.focus();
		await page.keyboard.press('ArrowRight');
		assert.equal(await speed.inputValue(), '1.05');
		assert.equal(await speed.getAttribute('aria-valuetext'), '1.05×');
		assert.equal(await page.getByRole('slider', { name: 'Steps' }).isDisabled(), true);
		assert.equal(await style(`${c} [data-slot="slider"][disabled]`, 'opacity'), '0.6');
		const box = page.locator(`${c} [data-slot="checkbox"]`);
		assert.equal(await box.getAttribute('data-state'), 'unchecked');
		await page.getByText('I agree').click();
		assert.equal(await box.getAttribute('data-state'), 'checked');
	});

	it('shows the model field with Advanced on or with two models installed', async () => {
		const c = '[data-case="model-field"]';
		const shown = () => page.locator(`${c} [data-slot="select-trigger"]`).count();
		const set = (installedIds, advanced) =>
			page.evaluate(
				([ids, adv]) => {
					const { modelsStore, preferencesStore } = window.__stores;
					modelsStore.catalog = ['a', 'b'].map((id) => ({ id, kind: 'voice', name: id.toUpperCase(), voice: { family: 'kokoro' }, music: null }));
					modelsStore.packs = Object.fromEntries(
						ids.map((id) => [id, { id, state: 'installed', downloadedBytes: 0, totalBytes: 0, downloadBytes: 0, error: null }])
					);
					preferencesStore.setAdvanced(adv);
				},
				[installedIds, advanced]
			);
		await set(['a'], false);
		assert.equal(await shown(), 0);
		await set(['a', 'b'], false);
		assert.equal(await shown(), 1);
		assert.equal((await page.textContent(`${c} [data-slot="select-trigger"]`)).trim(), 'A');
		await page.click(`${c} [data-slot="select-trigger"]`);
		await page.click(`${c} [data-slot="select-item"]:has-text("B")`);
		assert.equal((await page.textContent(`${c} [data-slot="select-trigger"]`)).trim(), 'B');
		await set(['a'], true);
		assert.equal(await shown(), 1);
		await set([], true);
		assert.equal(await shown(), 0);
	});
});

describe('pages', () => {
	const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fakeShell.emit(n, p), [name, payload]);
	const button = (page, name) => page.getByRole('button', { name, exact: true });
	const enabled = (locator) => locator.isEnabled();

	it('gates both studios, then downloads, pauses, resumes and removes a pack', async () => {
		const { page, context, errors } = await pageFor(app.origin, { answers: answers() });
		await page.goto(app.origin + '/music');
		await page.getByText('Get your music model').waitFor();
		await page.goto(app.origin + '/voice');
		await page.getByText('Get your voices').waitFor();
		const card = page.locator('[data-model="voice"]');
		await card.getByText('Recommended').waitFor();
		assert.equal(await card.getByText('300 MB').count(), 1);
		await card.getByRole('button', { name: 'Download' }).click();
		assert.deepEqual(await argsOf(page, 'download_pack'), [{ id: 'voice' }]);
		await emit(page, 'models://status', status('voice', 'downloading', { downloadedBytes: 150_000_000 }));
		await card.getByText('Downloading').waitFor();
		assert.equal(await card.getByText('Recommended').count(), 0);
		assert.equal(await card.getByRole('progressbar').getAttribute('aria-valuenow'), '50');
		await card.getByText('150 MB of 300 MB').waitFor();
		await button(card, 'Pause').click();
		assert.deepEqual(await argsOf(page, 'pause_pack'), [{ id: 'voice' }]);
		await emit(page, 'models://status', status('voice', 'paused', { downloadedBytes: 150_000_000 }));
		await button(card, 'Resume').click();
		assert.equal((await argsOf(page, 'download_pack')).length, 2);
		// Cancelling a paused download asks first; Keep leaves it be.
		await button(card, 'Cancel').click();
		const dialog = page.getByRole('alertdialog');
		await dialog.getByText('Cancel download?').waitFor();
		await button(dialog, 'Keep').click();
		assert.equal((await argsOf(page, 'remove_pack')).length, 0);
		await emit(page, 'models://status', status('voice', 'downloading', { downloadedBytes: 200_000_000 }));
		await emit(page, 'models://status', status('voice', 'installed', { downloadedBytes: 300_000_000 }));
		await page.getByLabel('Script').waitFor();

		await page.click('nav[aria-label="Main"] a[href="/models"]');
		const installed = page.locator('[data-model="voice"]');
		await installed.getByText('Installed').waitFor();
		assert.equal(await installed.getByRole('button').count(), 1);
		await button(installed, 'Remove').click();
		await dialog.getByText('Remove model?').waitFor();
		await button(dialog, 'Remove').click();
		assert.deepEqual(await argsOf(page, 'remove_pack'), [{ id: 'voice' }]);
		// A failed download offers Retry with its message.
		await emit(page, 'models://status', status('voice', 'available', { error: 'network' }));
		await installed.getByText('Check your connection and try again.').waitFor();
		await button(installed, 'Retry').waitFor();
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('filters, sorts, keeps favourites, warns on memory and locks cards during a folder move', async () => {
		const { page, context } = await pageFor(app.origin, {
			answers: answers(['voice'], { read_preferences: { advanced: true, voiceModel: '', musicModel: '', favourites: [] } })
		});
		await page.goto(app.origin + '/models');
		const names = () => page.locator('[data-model] h3').allTextContents();
		await until(async () => (await names()).length === 5, 'every card');
		const search = page.getByLabel('Search models');
		for (const [text, expected] of [
			['ace', ['Ace Turbo', 'Ace SFT']],
			['KYUTAI', ['Pocket']],
			['nothing like it', []]
		]) {
			await search.fill(text);
			await until(async () => JSON.stringify(await names()) === JSON.stringify(expected), text);
		}
		assert.equal(await page.getByText('No models found').count(), 1);
		await search.fill('');
		await page.getByRole('combobox', { name: 'Sort by' }).click();
		await page.getByRole('option', { name: 'Newest' }).click();
		await until(async () => (await names())[0] === 'Pocket', 'newest first');
		assert.deepEqual(await names(), ['Pocket', 'Supertonic', 'Ace SFT', 'Ace Turbo', 'Kokoro Voices']);

		await page.locator('[data-model="music"]').getByRole('button', { name: 'Favourite' }).click();
		await until(async () => (await argsOf(page, 'save_preferences')).length > 0, 'a save');
		const saved = (await argsOf(page, 'save_preferences')).at(-1);
		assert.deepEqual(saved.preferences.favourites, ['music']);
		await button(page, 'Favourites').click();
		await until(async () => JSON.stringify(await names()) === '["Ace Turbo"]', 'favourites only');
		await button(page, 'Favourites').click();

		// 8 GiB here: 12 GiB recommended is too much, 8 GiB is not.
		const slow = 'Generation may be slow on this computer.';
		assert.equal(await page.locator('[data-model="supertonic-3"]').getByText(slow).count(), 1);
		assert.equal(await page.locator('[data-model="music"]').getByText(slow).count(), 0);
		assert.equal(await page.locator('[data-model="ace-step-sft"]').getByText('Use restrictions apply.', { exact: false }).count(), 1);

		await emit(page, 'models://location', { path: '/x', isDefault: false, available: true, movePercent: 10 });
		await until(async () => (await page.locator('[data-model] [data-slot="button"]:enabled').count()) === 0, 'all locked');
		await emit(page, 'models://location', { path: '/x', isDefault: false, available: true, movePercent: null });
		await until(async () => (await page.locator('[data-model] [data-slot="button"]:enabled').count()) > 0, 'unlocked');
		await context.close();
	});

	it('speaks a script at the smallest window: limits, preview, progress, clip, export, cancel and every error', async () => {
		const { page, context, errors } = await pageFor(app.origin, { answers: answers(['voice', 'supertonic-3']), viewport: smallest });
		await page.goto(app.origin + '/voice');
		const script = page.getByLabel('Script');
		const generate = button(page, 'Generate');
		const preview = button(page, 'Preview');
		assert.equal(await enabled(generate), false);
		// 10,000 emoji are 20,000 UTF-16 units but within the limit.
		await script.fill('😀'.repeat(10_000));
		await until(() => enabled(generate), 'enabled at the limit');
		await script.fill('😀'.repeat(10_001));
		await until(async () => !(await enabled(generate)) && !(await enabled(preview)), 'disabled past the limit');
		await script.fill('Hello there.');
		// Two languages: the language select shows; French picks its voice.
		await page.getByRole('combobox', { name: 'Language' }).click();
		await page.getByRole('option', { name: 'French' }).click();
		await until(async () => (await page.getByRole('combobox', { name: 'Voice' }).textContent()).includes('Siwis'), 'French voice');

		await page.evaluate(() => window.__fakeShell.hold('speak'));
		await generate.click();
		await page.getByText('Generating…', { exact: true }).first().waitFor();
		await emit(page, 'voice://progress', 0.4);
		await until(async () => (await page.getByRole('progressbar').getAttribute('aria-valuenow')) === '40', 'progress');
		await page.evaluate(() => window.__fakeShell.release('speak', { id: 7, durationMs: 1500, peaks: [0.5] }));
		await button(page, 'Export').waitFor();
		const request = (await argsOf(page, 'speak'))[0].request;
		assert.deepEqual(request, {
			text: 'Hello there.',
			model: 'voice',
			voice: 'ff_siwis',
			speed: 1,
			preview: false,
			pause: 1,
			threads: 0,
			steps: 0
		});
		// The dialog cancelled leaves Export; confirmed shows Exported.
		await page.evaluate(() => window.__fakeShell.setAnswer('export_recording', false));
		await button(page, 'Export').click();
		await until(async () => (await argsOf(page, 'export_recording')).length === 1, 'export asked');
		assert.deepEqual((await argsOf(page, 'export_recording'))[0], { id: 7, name: 'Hello there.wav' });
		await page.evaluate(() => window.__fakeShell.setAnswer('export_recording', true));
		await button(page, 'Export').click();
		await page.getByText('Exported').waitFor();

		// A preview reads the take and keeps the clip.
		await preview.click();
		await page.getByText('Creating preview…').waitFor();
		await page.evaluate(() => window.__fakeShell.release('speak', { id: 3, durationMs: 500, peaks: [] }));
		await until(async () => (await argsOf(page, 'read_take')).length === 1, 'take read');
		assert.deepEqual((await argsOf(page, 'read_take'))[0], { id: 3 });

		// A cancel ends the run with no error line; the bar of the next run starts at 0.
		await generate.click();
		await emit(page, 'voice://progress', 0.9);
		await button(page, 'Cancel').click();
		assert.ok((await page.evaluate(() => window.__fakeShell.commands())).includes('cancel_speech'));
		await page.evaluate(() => window.__fakeShell.release('speak', { error: 'cancelled' }));
		await generate.waitFor();
		await emit(page, 'voice://progress', 0.95);
		assert.equal(await page.getByRole('alert').count(), 0);
		assert.equal(await page.getByRole('progressbar').count(), 0);
		await generate.click();
		assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
		await page.evaluate(() => window.__fakeShell.release('speak', { error: 'cancelled' }));
		await generate.waitFor();

		await page.evaluate(() => window.__fakeShell.unhold('speak'));
		for (const [code, message] of Object.entries(dictionary.errors.voice)) {
			if (code === 'cancelled') continue;
			await page.evaluate((c) => window.__fakeShell.setAnswer('speak', { error: c }), code);
			await generate.click();
			await until(async () => (await page.getByRole('alert').textContent().catch(() => '')) === message, code);
			// Typing clears the error line.
			await script.press('End');
			await script.type('.');
			await until(async () => (await page.getByRole('alert').count()) === 0, `${code} cleared`);
		}
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('composes instrumentals and songs at the smallest window with the exact body, Advanced off and on', async () => {
		const { page, context, errors } = await pageFor(app.origin, {
			answers: answers(['music', 'ace-step-sft'], { compose: { id: 9, durationMs: 30000, peaks: [] } }),
			viewport: smallest
		});
		await page.goto(app.origin + '/music');
		const generate = button(page, 'Generate');
		await page.getByLabel('Description').fill('warm lo-fi');
		await generate.click();
		await until(async () => (await argsOf(page, 'compose')).length === 1, 'first compose');
		assert.deepEqual((await argsOf(page, 'compose'))[0].request, {
			model: 'music',
			prompt: 'warm lo-fi',
			seconds: 30,
			song: null,
			bpm: 0,
			key: '',
			options: { seed: null, steps: 0, guidance: 0, creativity: 0, cpuOnly: false }
		});

		// A song: lyrics of tags only cannot be generated; the section buttons add tags.
		await page.getByRole('radio', { name: 'Song' }).click();
		await button(page, 'Verse').click();
		const lyrics = page.getByLabel('Lyrics', { exact: true });
		assert.equal(await lyrics.inputValue(), '[Verse]\n');
		assert.equal(await lyrics.evaluate((e) => e === document.activeElement), true);
		assert.equal(await enabled(generate), false);
		await lyrics.press('End');
		await lyrics.type('la la   ');
		await button(page, 'Chorus').click();
		assert.equal(await lyrics.inputValue(), '[Verse]\nla la\n\n[Chorus]\n');
		await page.getByRole('combobox', { name: 'Tempo' }).click();
		await page.getByRole('option', { name: 'Custom' }).click();
		await page.getByText('120 BPM').waitFor();
		await page.getByRole('combobox', { name: 'Key' }).click();
		await page.getByRole('option', { name: 'C♯ minor' }).click();
		await generate.click();
		await until(async () => (await argsOf(page, 'compose')).length === 2, 'song compose');
		const song = (await argsOf(page, 'compose'))[1].request;
		assert.deepEqual([song.seconds, song.song, song.bpm, song.key], [0, { lyrics: '[Verse]\nla la\n\n[Chorus]', language: '' }, 120, 'C# minor']);

		// Advanced on: seeds checked, steps per model, guidance only where declared.
		await page.getByRole('radio', { name: 'Instrumental' }).click();
		await page.getByRole('switch', { name: 'Advanced' }).click();
		assert.equal(await page.getByRole('slider', { name: 'Prompt strength' }).count(), 0);
		const seed = page.getByLabel('Seed');
		for (const [text, ok] of [['12', true], ['12a', false], ['4294967296', false], ['4294967295', true], ['', true]]) {
			await seed.fill(text);
			await until(async () => (await enabled(generate)) === ok, `seed ${text}`);
		}
		await seed.fill('12');
		await generate.click();
		await until(async () => (await argsOf(page, 'compose')).length === 3, 'advanced compose');
		assert.deepEqual((await argsOf(page, 'compose'))[2].request.options, {
			seed: 12,
			steps: 8,
			guidance: 0,
			creativity: 0.85,
			cpuOnly: false
		});
		await page.getByRole('combobox', { name: 'Model' }).click();
		await page.getByRole('option', { name: 'Ace SFT' }).click();
		await page.getByRole('slider', { name: 'Prompt strength' }).waitFor();
		await page.getByText('50', { exact: true }).waitFor();

		// A second attempt's bar starts from 0 whatever the first one reached.
		await page.evaluate(() => window.__fakeShell.hold('compose'));
		await generate.click();
		await emit(page, 'music://progress', 0.7);
		await page.getByText('70%').waitFor();
		await page.evaluate(() => window.__fakeShell.release('compose', { error: 'engine' }));
		await page.getByText(dictionary.errors.music.engine).waitFor();
		await generate.click();
		await page.getByText('0%', { exact: true }).waitFor();
		assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
		assert.equal(await page.getByRole('alert').count(), 0);
		await page.evaluate(() => window.__fakeShell.release('compose', { id: 10, durationMs: 1000, peaks: [] }));
		await button(page, 'Export').waitFor();
		const last = (await argsOf(page, 'compose')).at(-1).request;
		assert.equal(last.model, 'ace-step-sft');
		assert.equal(last.options.steps, 50);
		assert.equal(last.options.guidance, 1);
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('hands a quick generation from home over to the studio, already running, at the smallest window', async () => {
		const { page, context } = await pageFor(app.origin, {
			answers: answers(['voice', 'supertonic-3', 'music', 'ace-step-sft'], { compose: { id: 4, durationMs: 1000, peaks: [] } }),
			viewport: smallest
		});
		await page.goto(app.origin + '/');
		await page.evaluate(() => window.__fakeShell.hold('speak'));
		await page.getByLabel('Generate Voice').fill('Quick words.');
		await button(page, 'Generate').click();
		await page.waitForURL(app.origin + '/voice');
		assert.equal(await page.getByLabel('Script').inputValue(), 'Quick words.');
		await page.getByRole('progressbar').waitFor();
		assert.equal((await argsOf(page, 'speak'))[0].request.text, 'Quick words.');
		await page.evaluate(() => window.__fakeShell.release('speak', { id: 5, durationMs: 900, peaks: [] }));
		await button(page, 'Export').waitFor();

		await page.click('nav[aria-label="Main"] a[href="/"]');
		await page.getByLabel('Generate Music').fill('soft piano');
		await button(page, 'Generate Music').click();
		await page.waitForURL(app.origin + '/music');
		await until(async () => (await argsOf(page, 'compose')).length === 1, 'compose started');
		assert.equal((await argsOf(page, 'compose'))[0].request.prompt, 'soft piano');
		await context.close();
	});

	it('shows the folders, the move, the assistant command and the computer', async () => {
		const { page, context } = await pageFor(app.origin, {
			answers: answers([], {
				save_folder: { path: '/home/u/Music/Larkostra', isDefault: false, available: false },
				models_location: { path: '/media/usb/Larkostra Models', isDefault: false, available: false, movePercent: null },
				assistant_command: null,
				graphics_name: null,
				change_save_folder: true,
				restore_models_location: { error: 'diskFull' }
			})
		});
		await page.goto(app.origin + '/settings');
		const recordings = page.locator('[data-folder="recordings"]').locator('..');
		const models = page.locator('[data-folder="models"]').locator('..');
		await recordings.getByText('/home/u/Music/Larkostra').waitFor();
		await page.getByText('Reconnect the drive or choose another folder.').waitFor();
		await page.getByText('Reconnect the drive or relink your models folder.').waitFor();
		await button(models, 'Relink').waitFor();
		await button(recordings, 'Change').click();
		await until(async () => (await argsOf(page, 'save_folder')).length === 2, 'folder read again');
		await button(recordings, 'Restore Default').click();
		assert.ok((await page.evaluate(() => window.__fakeShell.commands())).includes('restore_save_folder'));
		await button(models, 'Restore Default').click();
		await models.getByText('Free up space and try again.').waitFor();

		// A null assistant command: no box, the button disabled.
		assert.equal(await enabled(button(page, 'Copy Command')), false);
		assert.equal(await page.locator('pre').count(), 0);
		const facts = await page.locator('dl dd').allTextContents();
		assert.deepEqual(facts, ['8 GB', '8 threads', '–', '50.0 GB']);

		for (const n of [0, 45]) {
			await emit(page, 'models://location', { path: '/media/usb/Larkostra Models', isDefault: false, available: true, movePercent: n });
			await page.getByText(`Moving models… ${n}%`).waitFor();
		}
		assert.equal(await models.getByRole('progressbar').getAttribute('aria-valuenow'), '45');
		assert.equal(await enabled(button(models, 'Change')), false);
		assert.equal(await enabled(button(models, 'Restore Default')), false);
		await context.close();

		const other = await pageFor(app.origin, { answers: answers([], { assistant_command: 'claude mcp add larkostra -- /opt/larkostra mcp' }) });
		await other.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
		await other.page.goto(app.origin + '/settings');
		await other.page.getByText('claude mcp add larkostra -- /opt/larkostra mcp').waitFor();
		await button(other.page, 'Copy Command').click();
		await button(other.page, 'Copied').waitFor();
		assert.equal(await other.page.evaluate(() => navigator.clipboard.readText()), 'claude mcp add larkostra -- /opt/larkostra mcp');
		await other.page.goto(app.origin + '/about');
		await other.page.getByText('Version 1.0.0').waitFor();
		await other.context.close();
	});

	const rec = (id, kind, title, extra = {}) => ({ id, kind, title, durationMs: 65000, peaks: [0.2, 0.5], createdMs: 1.7e12, cloned: false, available: true, ...extra });

	it('lists the library: filter, one playing, rename once, missing and relink, delete clears the clip', async () => {
		const list = [rec(1, 'voice', 'Hello'), rec(2, 'music', 'Lo-fi'), rec(3, 'song', 'Tune', { cloned: true }), rec(4, 'mix', '!!!')];
		const { page, context, errors } = await pageFor(app.origin, {
			answers: answers(['voice'], { list_recordings: list, speak: { id: 1, durationMs: 65000, peaks: [] }, export_recording: true })
		});
		// A fresh clip in the voice studio, deleted later from the library.
		await page.goto(app.origin + '/voice');
		await page.getByLabel('Script').fill('Hello');
		await button(page, 'Generate').click();
		await button(page, 'Export').waitFor();
		await page.click('nav[aria-label="Main"] a[href="/library"]');
		const rows = () => page.locator('[data-recording] h2').allTextContents();
		await until(async () => (await rows()).length === 4, 'four rows');
		for (const [filter, expected] of [['Music', ['Lo-fi', 'Tune']], ['Mix', ['!!!']], ['Voice', ['Hello']], ['All', ['Hello', 'Lo-fi', 'Tune', '!!!']]]) {
			await page.getByRole('radio', { name: filter }).click();
			await until(async () => JSON.stringify(await rows()) === JSON.stringify(expected), filter);
		}
		const row = (id) => page.locator(`[data-recording="${id}"]`);
		await row(1).getByText('Voice · 1:05 ·', { exact: false }).waitFor();
		await row(3).getByText('Cloned').waitFor();
		await button(row(1), 'Play').click();
		await button(row(1), 'Close').waitFor();
		await button(row(2), 'Play').click();
		await button(row(2), 'Close').waitFor();
		assert.equal(await button(row(1), 'Play').count(), 1);
		assert.equal(await page.locator('[data-recording] audio').count(), 1);

		// Enter then leaving the field saves once.
		await button(row(2), 'Rename').click();
		const input = row(2).getByRole('textbox', { name: 'Name' });
		await input.fill('Rainy');
		await input.press('Enter');
		await page.locator('body').click({ position: { x: 5, y: 700 } });
		await until(async () => (await argsOf(page, 'rename_recording')).length === 1, 'renamed');
		// The field is gone once the rename has been answered: nothing can save again.
		await input.waitFor({ state: 'detached' });
		assert.deepEqual(await argsOf(page, 'rename_recording'), [{ id: 2, title: 'Rainy' }]);

		await button(row(4), 'Export').click();
		await until(async () => (await argsOf(page, 'export_recording')).length === 1, 'exported');
		assert.deepEqual((await argsOf(page, 'export_recording'))[0], { id: 4, name: 'Larkostra.wav' });
		await row(4).getByText('Exported').waitFor();

		await button(row(2), 'Close').click();
		// The file moved away: after a focus the row says so and offers Relink.
		await page.evaluate((l) => window.__fakeShell.setAnswer('list_recordings', l), [rec(1, 'voice', 'Hello'), rec(2, 'music', 'Rainy', { available: false })]);
		await page.evaluate(() => window.dispatchEvent(new Event('focus')));
		await row(2).getByText('Missing').waitFor();
		assert.equal(await enabled(button(row(2), 'Play')), false);
		await button(row(2), 'Relink').click();
		assert.deepEqual(await argsOf(page, 'relink_recording'), [{ id: 2 }]);

		await button(row(1), 'Delete').click();
		await button(page.getByRole('alertdialog'), 'Delete').click();
		await until(async () => (await argsOf(page, 'delete_recording')).length === 1, 'deleted');
		await page.click('nav[aria-label="Main"] a[href="/voice"]');
		await page.getByLabel('Script').waitFor();
		assert.equal(await button(page, 'Export').count(), 0);
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('mixes: empty states, create, a picked recording deleted meanwhile', async () => {
		const { page, context } = await pageFor(app.origin, {
			answers: answers([], { list_recordings: [rec(1, 'voice', 'Hello'), rec(3, 'song', 'Tune')] })
		});
		await page.goto(app.origin + '/mix');
		await page.getByText('Add a voice and a track').waitFor();
		assert.equal(await page.getByRole('link', { name: 'Create Music' }).count(), 1);
		assert.equal(await page.getByRole('link', { name: 'Create Voice' }).count(), 0);

		const list = [rec(1, 'voice', 'Hello'), rec(5, 'voice', 'Second'), rec(2, 'music', 'Lo-fi'), rec(3, 'song', 'Tune'), rec(6, 'music', 'Gone', { available: false })];
		await page.evaluate((l) => {
			window.__fakeShell.setAnswer('list_recordings', l);
			window.__fakeShell.setAnswer('create_mix', { id: 9, durationMs: 70000, peaks: [] });
		}, list);
		await page.evaluate(() => window.dispatchEvent(new Event('focus')));
		const music = page.getByRole('combobox', { name: 'Music' });
		await music.click();
		assert.deepEqual(await page.getByRole('option').allTextContents(), ['Lo-fi · 1:05']);
		await music.click();
		await page.getByRole('combobox', { name: 'Voice' }).click();
		await page.getByRole('option', { name: 'Second · 1:05' }).click();
		await button(page, 'Create Mix').click();
		await button(page, 'Export').waitFor();
		assert.deepEqual((await argsOf(page, 'create_mix'))[0], { request: { voice: 5, music: 2, volume: 0.5, intro: 2, outro: 3 } });

		// The picked voice was deleted elsewhere: the first one is used.
		await page.evaluate((l) => window.__fakeShell.setAnswer('list_recordings', l), list.filter((r) => r.id !== 5));
		await page.evaluate(() => window.dispatchEvent(new Event('focus')));
		await until(async () => (await page.getByRole('combobox', { name: 'Voice' }).textContent()).includes('Hello'), 'fallback');
		await button(page, 'Create Mix').click();
		await until(async () => (await argsOf(page, 'create_mix')).length === 2, 'second mix');
		assert.equal((await argsOf(page, 'create_mix'))[1].request.voice, 1);
		await context.close();
	});

	it('makes a voice from the microphone and from a file, then uses it in the studio', async () => {
		const mine = { id: '17', name: 'Mine', consent: 'own', createdMs: 1.7e12, durationMs: 6000, peaks: [0.4] };
		const { page, context, errors } = await pageFor(app.origin, {
			answers: answers(['pocket-tts'], {
				list_clones: [],
				check_sample: { durationMs: 6000, peaks: [0.2, 0.4] },
				read_sample: { bytes: wavBytes(24000) },
				create_clone: mine
			})
		});
		const checks = () => page.evaluate(() => window.__fakeShell.calls.filter((c) => c.name === 'check_sample').map((c) => c.args.bytes.length));
		await page.goto(app.origin + '/voices');
		await page.getByText('Create your own voice').waitFor();
		await button(page, 'New Voice').click();

		await button(page, 'Record').click();
		await button(page, 'Stop').waitFor();
		await page.getByText('0:01 / 0:30').waitFor();
		await button(page, 'Stop').click();
		await button(page, 'Record Again').waitFor();
		const [recorded] = await checks();
		// About a second of mono floats at 24 kHz.
		assert.ok(recorded > 4 * 24000 * 0.8 && recorded < 4 * 24000 * 3, String(recorded));

		const input = page.locator('input[type="file"]');
		await input.setInputFiles({ name: 'stereo.wav', mimeType: 'audio/wav', buffer: constantWav(48000, 1, [0.5, 0.1]) });
		await until(async () => (await checks()).length === 2, 'file checked');
		const sent = await page.evaluate(() => {
			const call = window.__fakeShell.calls.filter((c) => c.name === 'check_sample')[1];
			const floats = new Float32Array(new Uint8Array(call.args.bytes).buffer);
			return { length: floats.length, middle: floats[12000] };
		});
		assert.equal(sent.length, 24000);
		assert.ok(Math.abs(sent.middle - 0.3) < 0.01, String(sent.middle));

		// Made in the page: sending 50 MB through the driver is slow.
		await input.evaluate((el) => {
			const files = new DataTransfer();
			files.items.add(new File([new Uint8Array(50_000_001)], 'huge.wav', { type: 'audio/wav' }));
			el.files = files.files;
			el.dispatchEvent(new Event('change', { bubbles: true }));
		});
		await page.getByText('Choose another recording and try again.').waitFor();
		assert.equal((await checks()).length, 2);
		assert.equal(await button(page, 'Record').count(), 1);

		await input.setInputFiles({ name: 'stereo.wav', mimeType: 'audio/wav', buffer: constantWav(24000, 1, [0.2]) });
		await button(page, 'Record Again').waitFor();
		await page.getByLabel('Name').fill('Mine');
		const create = button(page, 'Create Voice');
		assert.equal(await enabled(create), false);
		await page.getByRole('checkbox').click();
		await page.getByText('This is my voice, and I agree to create a copy of it.').waitFor();
		await page.getByRole('combobox', { name: 'Voice owner' }).click();
		await page.getByRole('option', { name: 'Someone else' }).click();
		// Another owner: another text, and the tick is gone.
		await page.getByText('This person gave me permission to create and use a copy of their voice.').waitFor();
		assert.equal(await enabled(create), false);
		await page.getByRole('combobox', { name: 'Voice owner' }).click();
		await page.getByRole('option', { name: 'Me', exact: true }).click();
		await page.getByRole('checkbox').click();
		await page.evaluate((m) => {
			window.__fakeShell.setAnswer('list_clones', [m]);
			window.__fakeShell.setAnswer('list_voices', [{ id: '17', model: 'pocket-tts', name: 'Mine', language: 'en-us' }]);
		}, mine);
		await create.click();
		await page.locator('[data-clone="17"]').waitFor();
		assert.deepEqual((await argsOf(page, 'create_clone'))[0], { name: 'Mine', consent: 'own' });

		await button(page, 'Use').click();
		await page.waitForURL(app.origin + '/voice');
		await page.getByRole('link', { name: 'My Voices' }).last().waitFor();
		assert.equal(await page.getByRole('slider', { name: 'Speed' }).count(), 0);
		assert.ok((await page.getByRole('combobox', { name: 'Voice' }).textContent()).includes('Mine'));
		assert.deepEqual(errors, []);
		await context.close();
	});

	it('fits every page at the smallest and the first window with long texts, several models and clips', async () => {
		const long = 'A recording title long enough to be cut somewhere along its row and its list';
		const models = catalog.map((p) => (p.id === 'voice' ? { ...p, name: 'Kokoro Voices, a speech model with a rather long name' } : p));
		const list = [
			rec(1, 'voice', long, { durationMs: 75000 }),
			rec(2, 'music', long.replace('recording', 'music'), { durationMs: 95000 }),
			rec(3, 'song', 'Tune'),
			rec(4, 'mix', 'Mixed')
		];
		const clone = { id: '1', name: 'A cloned voice with a name of forty ch', consent: 'own', createdMs: 1.7e12, durationMs: 6000, peaks: [0.3] };
		const { page, context, errors } = await pageFor(app.origin, {
			answers: answers(['voice', 'supertonic-3', 'pocket-tts', 'music', 'ace-step-sft'], {
				list_models: models,
				list_recordings: list,
				list_clones: [clone],
				speak: { id: 1, durationMs: 75000, peaks: [0.2, 0.5] },
				compose: { id: 2, durationMs: 95000, peaks: [0.3] },
				read_preferences: { advanced: true, voiceModel: '', musicModel: '', favourites: [] },
				assistant_command: 'claude mcp add --scope user larkostra /opt/larkostra/bin/larkostra mcp'
			})
		});
		const go = async (path) => {
			await page.click(`nav[aria-label="Main"] a[href="${path}"]`);
			await page.waitForURL(app.origin + path);
		};
		// A clip in each studio, with the longest title a script gives.
		await page.goto(app.origin + '/voice');
		await page.getByLabel('Script').fill(`${long}. `.repeat(60));
		await button(page, 'Generate').click();
		await button(page, 'Export').waitFor();
		await go('/music');
		await page.getByLabel('Description').fill(long);
		await button(page, 'Generate').click();
		await button(page, 'Export').waitFor();
		// What a page draws from the answers it asks for on arrival (or from the
		// action above), waited for before it is measured.
		const drawn = {
			'/voice': () => button(page, 'Export'),
			'/music': () => page.locator('.lyrics textarea'),
			'/library': () => page.getByRole('textbox', { name: 'Name' }),
			'/voices': () => page.getByText(clone.name).first(),
			'/settings': () => page.locator('pre.command'),
			'/about': () => page.getByText(dictionary.about.version('1.0.0')).first()
		};
		const found = [];
		for (const viewport of [smallest, first]) {
			await page.setViewportSize(viewport);
			for (const path of ['/', '/voice', '/music', '/mix', '/library', '/voices', '/models', '/settings', '/about']) {
				await go(path);
				await page.locator('main h1').waitFor();
				if (path === '/music') await page.getByRole('radio', { name: 'Song' }).click();
				if (path === '/library') await button(page.locator('[data-recording="1"]'), 'Rename').click();
				await drawn[path]?.().waitFor();
				// Transitions started by the action end first (a looping animation never does).
				await page.evaluate(() =>
					Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished))
				);
				found.push(...(await page.evaluate(overflowing)));
				// A list opens inside the window with its current entry in view.
				for (const label of { '/voice': ['Language', 'Voice'], '/music': ['Key', 'Language'], '/mix': ['Voice'] }[path] ?? []) {
					await page.getByRole('combobox', { name: label }).click();
					const seen = await page.evaluate(() => {
						const list = document.querySelector('[data-slot="select-content"]').getBoundingClientRect();
						const current = document.querySelector('[data-slot="select-item"][aria-selected="true"]').getBoundingClientRect();
						return list.top >= 0 && list.bottom <= innerHeight && current.top >= list.top && current.bottom <= list.bottom;
					});
					if (!seen) found.push(`${path}: the ${label} list at ${viewport.width} × ${viewport.height}`);
					await page.keyboard.press('Escape');
				}
			}
		}
		assert.deepEqual(found, []);
		assert.deepEqual(errors, []);
		await context.close();
	});

	// How fast rows are drawn is no matter here (a loaded machine draws slowly);
	// that all are, and stay the same rows, is.
	it('keeps thousands of library rows keyed: a refresh keeps the rows it already drew', async () => {
		const many = Array.from({ length: 3000 }, (_, i) => rec(i + 1, i % 2 ? 'music' : 'voice', `Take ${i + 1}`));
		const { page, context } = await pageFor(app.origin, { answers: answers([], { list_recordings: many }) });
		page.setDefaultTimeout(60_000);
		const rows = () => page.evaluate(() => document.querySelectorAll('[data-recording]').length);
		await page.goto(app.origin + '/library');
		await until(async () => (await rows()) === 3000, 'every row', 60_000);
		await page.evaluate(() => (window.__row = document.querySelector('[data-recording="2"]')));
		await page.evaluate((l) => window.__fakeShell.setAnswer('list_recordings', l), [rec(9999, 'mix', 'Newest'), ...many]);
		await page.evaluate(() => window.dispatchEvent(new Event('focus')));
		await page.locator('[data-recording="9999"]').waitFor();
		await until(async () => (await rows()) === 3001, 'the new row with the others', 60_000);
		assert.equal(await page.evaluate(() => window.__row.isConnected && window.__row === document.querySelector('[data-recording="2"]')), true);
		await page.getByRole('radio', { name: 'Music' }).click();
		await until(async () => (await rows()) === 1500, 'music rows', 60_000);
		assert.deepEqual(
			await page.evaluate(() => [...document.querySelectorAll('[data-recording]')].slice(0, 2).map((r) => r.dataset.recording)),
			['2', '4']
		);
		await context.close();
	});
});
