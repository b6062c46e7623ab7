// The demo page in a real browser (Debian's chromium driven by playwright-core) against lighttpd
// started by demo/serve.py: the init event, live slots updates after file changes, node metrics as
// labelled figures, errors shown as their JSON error text, an offline node, the explain hints for a
// session and a node that are not found, and a phone-wide window that shows every slot and hint
// whole without scrolling sideways. Leaves screenshots in artifacts/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..");
const binDir = process.env.KX_BIN_DIR || join(repo, "build", "bin");
const artifacts = join(here, "artifacts");
const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

// Starts the demo without its writer (this test changes the files itself) and waits for its banner.
// Its Python helpers come from python/kxserved, on the PYTHONPATH that ctest sets.
async function startDemo(stateDir) {
  const port = await freePort();
  const demo = spawn("python3", [join(repo, "demo", "serve.py"), "--bin-dir", binDir, "--port", String(port),
    "--state-dir", stateDir, "--no-writer"], { stdio: ["ignore", "pipe", "inherit"] });
  let banner = "";
  await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`demo did not start:\n${banner}`)), 20000);
    demo.stdout.on("data", (chunk) => {
      banner += chunk;
      if (banner.includes("Press Ctrl-C")) {
        clearTimeout(timer);
        done();
      }
    });
    demo.once("exit", (code) => fail(new Error(`demo ended with ${code}:\n${banner}`)));
  });
  return {
    process: demo,
    url: banner.match(/serving on (\S+)/)[1],
    password: banner.match(/password\s+(\S+)/)[1],
  };
}

function stopDemo(demo) {
  return new Promise((done) => {
    if (demo.process.exitCode !== null) {
      done();
      return;
    }
    demo.process.once("exit", done);
    demo.process.kill("SIGTERM");
  });
}

// Writes slots.json in a later whole second than its last change: the stream compares whole seconds.
async function writeSlots(path, value) {
  const nextSecond = (Math.floor(statSync(path).mtimeMs / 1000) + 1) * 1000;
  const wait = nextSecond - Date.now();
  if (wait > 0) {
    await new Promise((done) => setTimeout(done, wait));
  }
  writeFileSync(path, JSON.stringify(value, null, 2) + "\n");
}

function slotsRound(seq, task) {
  return {
    session: "demo-direct",
    seq,
    slots: [
      { slot: "planner", task, state: "thinking", progress: seq % 100 },
      { slot: "coder", task: "Edit the files of the current step", state: "running tool", progress: 60 },
      { slot: "reviewer", task: "Read the diff and run the tests", state: "waiting for review", progress: 90 },
    ],
  };
}

async function withDemoPage(viewport, run) {
  const stateDir = mkdtempSync(join(tmpdir(), "kx-browser-"));
  const profileDir = mkdtempSync(join(tmpdir(), "kx-chromium-profile-"));
  mkdirSync(artifacts, { recursive: true });
  const demo = await startDemo(stateDir);
  let context;
  try {
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: chromiumFlags,
      httpCredentials: { username: "demo", password: demo.password },
      viewport,
    });
    await run(context.pages()[0] ?? await context.newPage(), demo, stateDir);
  } finally {
    await context?.close();
    await stopDemo(demo);
    rmSync(profileDir, { recursive: true, force: true });
    rmSync(stateDir, { recursive: true, force: true });
  }
}

// How far the page reaches beyond the window's width; 0 when nothing scrolls sideways.
function sidewaysOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

// What a reader cannot see whole: an element that hides part of its content sideways (a cut word
// such as "Progre"), a word of a slot cell or of a hint's id broken over two lines, a cell that puts
// each word of a longer text on a line of its own, and any text outside its own cell.
function unreadable(page) {
  return page.evaluate(() => {
    const found = [];
    const name = (element) =>
      `${element.tagName.toLowerCase()}.${element.className} "${element.textContent.trim().slice(0, 40)}"`;
    // A text field scrolls its own value, as every text field does.
    for (const element of document.querySelectorAll("body *:not(input)")) {
      const style = getComputedStyle(element);
      if (style.overflowX !== "visible" && element.scrollWidth > element.clientWidth) {
        found.push(`${name(element)} hides ${element.scrollWidth - element.clientWidth} px sideways`);
      }
    }
    const lineTops = (range) => new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
    const wordRanges = (element) => {
      const ranges = [];
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        for (const match of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, match.index);
          range.setEnd(text, match.index + match[0].length);
          ranges.push([match[0], range]);
        }
      }
      return ranges;
    };
    for (const cell of document.querySelectorAll(".slots-table td")) {
      const box = cell.getBoundingClientRect();
      const words = wordRanges(cell);
      for (const [word, range] of words) {
        const rect = range.getBoundingClientRect();
        if (lineTops(range) > 1) {
          found.push(`${name(cell)}: "${word}" is broken over lines`);
        }
        if (rect.left < box.left - 1 || rect.right > box.right + 1) {
          found.push(`${name(cell)}: "${word}" reaches outside its cell`);
        }
      }
      const whole = document.createRange();
      whole.selectNodeContents(cell);
      if (words.length >= 3 && lineTops(whole) >= words.length) {
        found.push(`${name(cell)} puts one word on each line`);
      }
    }
    for (const id of document.querySelectorAll(".notice code .id")) {
      if (!id.closest("[hidden]") && id.getClientRects().length !== 1) {
        found.push(`${name(id)} is broken over lines`);
      }
    }
    return found;
  });
}

test("on a phone every slot and both explain hints read whole without scrolling sideways", { timeout: 120000 }, async () => {
  await withDemoPage({ width: 390, height: 844 }, async (page, demo, stateDir) => {
    await page.goto(`${demo.url}?session=demo-direct&node=gpu-demo-1`);
    await page.locator(".slots-table").waitFor({ timeout: 10000 });
    // The longest state and a full progress figure.
    const slotsPath = join(stateDir, "store", "home-sessions", "demo-direct", "slots.json");
    await writeSlots(slotsPath, slotsRound(799, "Sketch the login fix"));
    await page.locator("#slots-seq", { hasText: "round 799" }).waitFor({ timeout: 5000 });
    await page.locator("#metrics-figures div").first().waitFor({ timeout: 10000 });
    await page.click("#metrics-raw-toggle summary");
    assert.equal(await sidewaysOverflow(page), 0, "the page scrolls sideways with slots and metrics shown");
    assert.deepEqual(await unreadable(page), [], "slots and metrics shown");
    await page.screenshot({ path: join(artifacts, "phone.png"), fullPage: true });

    // A valid id with spaces: the command quotes it for the shell and keeps it on one line.
    await page.fill("#session-input", "no such session anywhere");
    await page.click("#session-form button");
    await page.locator("#conn-state", { hasText: "live" }).waitFor({ timeout: 10000 });
    const sessionHint = page.locator("#stream-hint", { hasText: "Nothing found yet" });
    await sessionHint.waitFor({ timeout: 10000 });
    assert.equal(await sessionHint.locator("code").textContent(), "kaelix-explain session 'no such session anywhere'");
    assert.equal(await page.locator("#conn-state").textContent(), "nothing found yet");

    await page.fill("#node-input", "gpu-unknown");
    await page.click("#metrics-form button");
    const nodeHint = page.locator("#metrics-hint", { hasText: 'Node "gpu-unknown" was not found' });
    await nodeHint.waitFor({ timeout: 10000 });
    assert.equal(await nodeHint.locator("code").textContent(), "kaelix-explain node gpu-unknown");
    assert.equal(await sidewaysOverflow(page), 0, "the page scrolls sideways with both hints shown");
    assert.deepEqual(await unreadable(page), [], "both hints shown");
    await page.screenshot({ path: join(artifacts, "phone-nothing-found.png"), fullPage: true });
  });
});

test("demo page shows live slots and node metrics", { timeout: 120000 }, async () => {
  await withDemoPage({ width: 1280, height: 900 }, async (page, demo, stateDir) => {
    await page.goto(`${demo.url}?session=demo-direct&node=gpu-demo-1`);

    await page.locator("#init-id", { hasText: "demo-direct" }).waitFor({ timeout: 10000 });
    await page.locator("#conn-state", { hasText: "live" }).waitFor();
    await page.waitForFunction(() => Number(document.getElementById("update-count").textContent) >= 1);

    const slotsPath = join(stateDir, "store", "home-sessions", "demo-direct", "slots.json");
    for (const [seq, task] of [[701, "Sketch the login fix"], [702, "Check the session cookie"]]) {
      await writeSlots(slotsPath, slotsRound(seq, task));
      await page.locator("#slots-seq", { hasText: `round ${seq}` }).waitFor({ timeout: 5000 });
      await page.locator(".slots-table td", { hasText: task }).waitFor();
    }
    const updates = Number(await page.locator("#update-count").textContent());
    assert.ok(updates >= 3, `init file and two changes rendered, counted ${updates}`);
    assert.notEqual(await page.locator("#last-update").textContent(), "never");

    const throughput = page.locator("#metrics-figures div", { hasText: "Generation throughput" });
    await throughput.waitFor({ timeout: 10000 });
    assert.match(await throughput.locator("dd").textContent(), /^\d+\.\d tokens\/s$/);
    assert.match(await page.locator("#metrics-status").textContent(), /HTTP 200/);
    assert.ok(await page.locator("#metrics-raw").isHidden(), "the raw answer waits behind its toggle");
    await page.click("#metrics-raw-toggle summary");
    assert.match(await page.locator("#metrics-raw").textContent(), /"node": "gpu-demo-1"/);
    await page.screenshot({ path: join(artifacts, "demo-page.png"), fullPage: true });

    await page.fill("#node-input", "gpu-unknown");
    await page.click("#metrics-form button");
    const error = page.locator("#metrics-error", { hasText: "node not found or access denied" });
    await error.waitFor({ timeout: 10000 });
    assert.equal(await error.textContent(), "HTTP 404: node not found or access denied");
    assert.ok(await page.locator("#metrics-view").isHidden());
    assert.equal(await page.locator("#metrics-hint code").textContent(), "kaelix-explain node gpu-unknown");
    await page.screenshot({ path: join(artifacts, "metrics-error.png"), fullPage: true });

    await page.fill("#node-input", "gpu-offline");
    await page.click("#metrics-form button");
    await page.locator("#metrics-error", { hasText: "the node did not answer (HTTP 502)" }).waitFor({ timeout: 15000 });
    assert.ok(await page.locator("#metrics-hint").isHidden(), "a node that is known but offline needs no explain hint");

    // A refused stream: the page reads the answer once more to show its JSON error text.
    await page.fill("#session-input", "bad.id");
    await page.click("#session-form button");
    await page.locator("#stream-error", { hasText: "HTTP 400: bad id" }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator("#conn-state").textContent(), "closed");
    assert.ok(await page.locator("#stream-hint").isHidden());
  });
});
