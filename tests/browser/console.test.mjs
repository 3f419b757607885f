// The console page in the system's Chromium, against a running `ostrem-ctl serve`.
//
//   OSTREM_CONSOLE_URL  the server's base address, e.g. http://127.0.0.1:41234
//   OSTREM_BROWSER_OUT  a directory for the screenshots
//   OSTREM_EXPECT       JSON with what the data directory holds: {"signer": "<key id>",
//                       "rtlo_path": "...", "far_ts_path": "..."}
//   CHROMIUM            the browser (default /usr/bin/chromium)
//
// Prints one line per check and "N passed, N failed" at the end; exits 1 on any failure.

import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const base = process.env.OSTREM_CONSOLE_URL;
const outDir = process.env.OSTREM_BROWSER_OUT;
const want = JSON.parse(process.env.OSTREM_EXPECT || "{}");
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
if (!base || !outDir) {
  console.error("OSTREM_CONSOLE_URL and OSTREM_BROWSER_OUT are required");
  process.exit(2);
}
const origin = new URL(base).origin;
const port = new URL(base).port;
fs.mkdirSync(outDir, { recursive: true });

const ok = "rgb(57, 217, 138)";
const warn = "rgb(229, 162, 61)";
const accent = "rgb(229, 72, 77)";
const faint = "rgb(126, 129, 143)";

let passed = 0;
let failed = 0;
async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${String(e && e.stack ? e.stack : e).replace(/^/gm, "     ")}`);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The whole run is bounded, whatever hangs.
const guard = setTimeout(() => {
  console.log("FAIL the browser test ran past its 150 s bound");
  process.exit(1);
}, 150_000);

const args = [
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
  "--no-proxy-server",
  // A name that resolves to this machine but that the server must not accept.
  "--host-resolver-rules=MAP evil.test 127.0.0.1",
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

// launch() gives every run a fresh, temporary profile.
const browser = await chromium.launch({ executablePath: browserPath, headless: true, args });

// One page with its CSP violations, script errors and every request it makes recorded.
async function openPage(context) {
  const page = await context.newPage();
  // Requests and responses in the order the browser reported them.
  const seen = { requests: [], responses: [], csp: [], errors: [] };
  let order = 0;
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on("request", (r) => seen.requests.push({ url: r.url(), at: Date.now(), n: order++ }));
  page.on("response", (r) => seen.responses.push({ url: r.url(), at: Date.now(), n: order++ }));
  page.on("console", (m) => {
    if (/Content.Security.Policy/i.test(m.text())) seen.csp.push(m.text());
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) seen.errors.push(m.text());
  });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  return { page, seen };
}

const texts = (page, sel) => page.locator(sel).allTextContents();
const colour = (loc) => loc.evaluate((n) => getComputedStyle(n).color);
function cardOf(page, title) {
  return page.locator("#posture .card").filter({ has: page.locator("h3", { hasText: title }) });
}
async function rowValue(card, key) {
  return card.locator(".row").filter({ has: card.page().locator(".k", { hasText: new RegExp(`^${key}$`) }) })
      .locator(".v").textContent();
}
const paths = (seen, p) => seen.requests.filter((r) => new URL(r.url).pathname === p);

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  context.setDefaultTimeout(5000);
  const { page, seen } = await openPage(context);
  const t0 = Date.now();
  const first = await page.goto(base + "/");

  await check("the page is served as HTML with the fixed security headers", async () => {
    assert.equal(first.status(), 200);
    const h = first.headers();
    assert.equal(h["content-type"], "text/html; charset=utf-8");
    assert.equal(h["content-security-policy"],
        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; " +
        "connect-src 'self'; base-uri 'none'; form-action 'none'");
    assert.equal(await page.title(), "Ostrem – self-hosted console");
  });

  // Three refreshes: at load, after 5 s and after 10 s.
  const roundsBy = Date.now() + 20_000;
  while (paths(seen, "/api/compliance").length < 3 && Date.now() < roundsBy) await sleep(100);
  await page.locator("#updated", { hasText: /^updated / }).waitFor({ timeout: 5000 });
  const elapsed = Date.now() - t0;

  await check("three rounds of requests in about 12 s, compliance after status and events", async () => {
    const st = paths(seen, "/api/status"), ev = paths(seen, "/api/events"), co = paths(seen, "/api/compliance");
    assert.ok(co.length >= 3, `compliance requested ${co.length} times in ${elapsed} ms`);
    assert.ok(elapsed < 14_000, `three rounds took ${elapsed} ms`);
    for (let i = 0; i < 3; i++) {
      assert.ok(Math.abs(st[i].at - ev[i].at) < 1000, `round ${i}: status and events not together`);
      const done = seen.responses.filter((f) => f.n < co[i].n).map((f) => new URL(f.url).pathname);
      assert.ok(done.filter((p) => p === "/api/status").length >= i + 1, `round ${i}: compliance before status ended`);
      assert.ok(done.filter((p) => p === "/api/events").length >= i + 1, `round ${i}: compliance before events ended`);
      if (i > 0) {
        const gap = st[i].at - st[i - 1].at;
        assert.ok(gap > 4000 && gap < 7000, `round ${i} came ${gap} ms after the previous one`);
      }
    }
    console.log(`     three rounds of requests took ${elapsed} ms`);
  });

  await check("no CSP violation, no script error, no request to another origin", async () => {
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(seen.csp, []);
    assert.deepEqual(seen.errors, []);
    const foreign = seen.requests.filter((r) => new URL(r.url).origin !== origin).map((r) => r.url);
    assert.deepEqual(foreign, []);
  });

  await check("header, sections, note and footer", async () => {
    assert.equal(await page.locator("header .brand").textContent(), "Pelzor Ostrem");
    assert.equal(await colour(page.locator("header .brand .name")), accent);
    const label = (await (await fetch(base + "/api/status")).json()).data_dir;
    assert.equal(await page.locator("#subtitle").textContent(), label || "self-hosted console");
    assert.deepEqual(await texts(page, "h2"), ["Posture", "Compliance evidence", "Recent decisions"]);
    assert.equal(await page.locator("section .note").last().textContent(),
        "A control is MET only when the host is enforcing default-deny now and the hash-chained log it rests on verifies.");
    assert.match(await page.locator("footer").textContent(),
        /^Read-only operator view · auto-refreshes every 5s · updated \S.*$/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(8, 7, 12)");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).color), "rgb(238, 240, 244)");
  });

  await check("posture cards show the signed policy, the intact chain and the floors", async () => {
    assert.deepEqual(await texts(page, "#posture .card h3"), ["Active policy", "Event log", "Trust & anti-rollback"]);
    const pol = cardOf(page, "Active policy");
    assert.equal(await pol.locator(".big").textContent(), "enforce");
    const signed = pol.locator(".badge", { hasText: "signed" });
    assert.equal(await signed.textContent(), "signed");
    assert.equal(await colour(signed), ok);
    assert.equal(await rowValue(pol, "policy"), "road");
    assert.equal(await rowValue(pol, "version"), "v2");
    assert.equal(await rowValue(pol, "signer"), `${want.signer} (host anchors)`);
    assert.equal(await rowValue(pol, "rules"), "2");
    assert.equal(await rowValue(pol, "valid until"), "no expiry");
    const log = cardOf(page, "Event log");
    const intact = log.locator(".badge");
    assert.equal(await intact.textContent(), "chain intact");
    assert.equal(await colour(intact), ok);
    assert.equal(await rowValue(log, "records"), String(want.records));
    assert.match(await rowValue(log, "platform"), /^(unknown|\S+)( · \S+)?$/);
    assert.match(await rowValue(log, "last decision"), /^(ALLOW|DENY|BLOCKED) exec /);
    const trust = cardOf(page, "Trust & anti-rollback");
    assert.equal(await rowValue(trust, "trust anchors"), "1");
    assert.equal(await rowValue(trust, "policy floor"), "v2");
    assert.equal(await rowValue(trust, "log high-water"), String(want.records));
    assert.match(await rowValue(trust, "time floor"), /^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC|–)$/);
  });

  await check("compliance card: posture badges, identity line and one line per control", async () => {
    const box = page.locator("#controls");
    const badges = await box.locator(".badge").allTextContents();
    assert.ok(badges[0] === "enforcing now" || badges[0] === "not enforcing", badges[0]);
    assert.equal(await colour(box.locator(".badge").first()), badges[0] === "enforcing now" ? ok : accent);
    assert.match(badges[1], /^evidence: \S+$/);
    assert.equal(await colour(box.locator(".badge").nth(1)), badges[1] === "evidence: verified" ? ok : accent);
    for (const b of badges.slice(2)) assert.ok(!b.includes("_"), b);
    assert.match(await box.locator(".note").textContent(),
        /^identity: \d+ hashed · \d+ image gone · \d+ replaced · \d+ unidentified denies \(\d+ hash timeout, \d+ saturated\) · \d+ would block, not enforced$/);
    const controls = box.locator(".control");
    assert.equal(await controls.count(), 5);
    for (let i = 0; i < 5; i++) {
      const c = controls.nth(i);
      const mark = await c.locator(".mark").textContent();
      assert.ok(mark === "✓" || mark === "·", mark);
      assert.equal(await colour(c.locator(".mark")), mark === "✓" ? ok : faint);
      assert.match(await c.locator("div").first().textContent(), /^[✓·]\S+ – \S.*$/);
      assert.ok((await c.locator(".evidence").textContent()).length > 0);
    }
  });

  await check("decisions table: columns, newest first, pills and tags", async () => {
    assert.deepEqual(await texts(page, "thead th"), ["Time", "Surface", "Decision", "Rule / reason", "Subject"]);
    const rows = page.locator("#decisions tr");
    assert.equal(await rows.count(), want.records);
    const served = await (await fetch(base + "/api/events")).json();
    const newest = served[served.length - 1];
    assert.equal((await rows.first().locator("td").nth(4).locator("span").first().textContent()),
        newest.subject.path.replace(/[\u202e]/g, "\uFFFD"));
    for (let i = 0; i < want.records; i++) {
      const pill = rows.nth(i).locator(".pill");
      const word = await pill.textContent();
      const bg = await pill.evaluate((n) => getComputedStyle(n).backgroundColor);
      assert.equal(bg, word.toLowerCase() === "allow" ? ok : accent, word);
      assert.match(await rows.nth(i).locator("td").nth(1).textContent(), /^(exec|–)$/);
    }
    // A denied start of a missing file: its rule, and the image tag beside the path.
    assert.ok((await texts(page, "#decisions td:nth-child(4)")).includes("no-curl"));
  });

  await check("a path holding U+202E is shown with U+FFFD", async () => {
    const subjects = await texts(page, "#decisions td:nth-child(5) > span:first-child");
    const shown = want.rtlo_path.replace("\u202e", "\ufffd");
    assert.ok(subjects.includes(shown), JSON.stringify(subjects));
    assert.ok(!subjects.some((s) => s.includes("\u202e")));
  });

  await check("a time stamp out of range shows –, the others the UTC form", async () => {
    const rows = page.locator("#decisions tr");
    let far = null;
    const times = [];
    for (let i = 0; i < await rows.count(); i++) {
      const t = await rows.nth(i).locator("td").first().textContent();
      times.push(t);
      const p = await rows.nth(i).locator("td").nth(4).locator("span").first().textContent();
      if (p === want.far_ts_path) far = t;
    }
    assert.equal(far, "–");
    assert.ok(times.some((t) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/.test(t)), JSON.stringify(times));
    assert.equal(await colour(rows.first().locator("td").first().locator("span")), faint);
  });

  await page.screenshot({ path: path.join(outDir, "console.png"), fullPage: true });

  await check("compliance answered 429 keeps the card and the footer time", async () => {
    const card = await page.locator("#controls").innerHTML();
    const footer = await page.locator("#updated").textContent();
    const before = paths(seen, "/api/status").length;
    let busy = 0;
    await page.route("**/api/compliance", (route) => {
      busy++;
      return route.fulfill({ status: 429, contentType: "application/json; charset=utf-8",
        headers: { "Retry-After": "1" }, body: '{"error":"server busy; retry shortly"}' });
    });
    const by = Date.now() + 8000;
    while (busy < 1 && Date.now() < by) await sleep(100);
    await sleep(1500);  // past the second boundary of the footer's time
    assert.equal(busy, 1);
    assert.ok(paths(seen, "/api/status").length > before);
    assert.equal(await page.locator("#controls").innerHTML(), card);
    assert.equal(await page.locator("#updated").textContent(), footer);
    await page.unroute("**/api/compliance");
  });

  await check("at 500 px the grid is one column, wider it is several", async () => {
    const columns = () => page.locator("#posture").evaluate(
        (n) => getComputedStyle(n).gridTemplateColumns.split(" ").length);
    assert.ok(await columns() > 1);
    await page.setViewportSize({ width: 500, height: 900 });
    assert.equal(await columns(), 1);
    await page.screenshot({ path: path.join(outDir, "console-500px.png"), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await check("a foreign name that resolves to 127.0.0.1 is refused with 403, localhost is served", async () => {
    const evil = await context.newPage();
    const r = await evil.goto(`http://evil.test:${port}/`);
    assert.equal(r.status(), 403);
    assert.equal(await r.text(), '{"error":"host not allowed (pass --allow-host)"}');
    const local = await evil.goto(`http://localhost:${port}/`);
    assert.equal(local.status(), 200);
    await evil.close();
  });

  await context.close();

  // The failure paths, with the page's timers on a test clock and the views replaced.
  const ctx2 = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  ctx2.setDefaultTimeout(5000);
  const { page: p2, seen: seen2 } = await openPage(ctx2);
  await p2.clock.install();
  const status = await (await fetch(base + "/api/status")).json();
  const served = await (await fetch(base + "/api/events")).json();
  const answers = { status: null, events: null, compliance: null };
  for (const view of Object.keys(answers)) {
    await p2.route(`**/api/${view}`, (route) => {
      const a = answers[view];
      if (!a) return route.continue();
      return route.fulfill({ status: a.status, contentType: "application/json; charset=utf-8",
        body: JSON.stringify(a.body) });
    });
  }
  // One refresh on the test clock, waited for until its footer time is written.
  const tick = async () => {
    const footer = await p2.locator("#updated").textContent();
    await p2.clock.runFor(5000);
    const by = Date.now() + 5000;
    while (await p2.locator("#updated").textContent() === footer && Date.now() < by) await sleep(50);
  };
  await p2.goto(base + "/");
  await p2.locator("#updated", { hasText: /^updated / }).waitFor({ timeout: 10_000 });

  await check("no applied policy shows none and the default-deny note; anchors and observer notes", async () => {
    answers.status = { status: 200, body: { ...status, policy: null, data_dir: "",
      observer: "observer_unavailable:missing_binary", anti_rollback: null,
      log: { ...status.log, integrity: "absent", error: "x\u202ey" } } };
    await tick();
    const pol = cardOf(p2, "Active policy");
    assert.equal(await pol.locator(".big").textContent(), "none");
    assert.equal(await colour(pol.locator(".big")), faint);
    assert.equal(await pol.locator(".note").textContent(), "No applied policy – default-deny (or not initialized).");
    assert.equal(await p2.locator("#subtitle").textContent(), "self-hosted console");
    const log = cardOf(p2, "Event log");
    assert.equal(await log.locator(".badge").textContent(), "absent");
    assert.equal(await colour(log.locator(".badge")), warn);
    assert.equal(await rowValue(log, "observer"),
        "NOT OBSERVING – missing binary (no launches are recorded)");
    assert.equal(await rowValue(log, "note"), "x\ufffdy");
    const trust = cardOf(p2, "Trust & anti-rollback");
    assert.equal(await rowValue(trust, "policy floor"), "–");
    assert.equal(await rowValue(trust, "log high-water"), "0");
    assert.equal(await rowValue(trust, "time floor"), "–");

    answers.status = { status: 200, body: { ...status, observer: "observer_ok",
      policy: { ...status.policy, expired: true, signature_verified: false, anchor_mismatch: true,
        anchors: "console", not_after: 1704164645, mode: null },
      log: { ...status.log, integrity: undefined } } };
    await tick();
    const pol2 = cardOf(p2, "Active policy");
    assert.equal(await pol2.locator(".big").textContent(), "?");
    assert.deepEqual(await pol2.locator(".badge").allTextContents(), ["unverified signature", "expired"]);
    assert.equal(await colour(pol2.locator(".badge").first()), accent);
    assert.equal(await colour(pol2.locator(".badge").nth(1)), warn);
    assert.equal(await rowValue(pol2, "note"), "host trust/ differs from the console anchors");
    assert.equal(await rowValue(pol2, "signer"), `${want.signer} (console anchors)`);
    assert.equal(await rowValue(pol2, "valid until"), "2024-01-02 03:04:05 UTC");
    const log2 = cardOf(p2, "Event log");
    assert.equal(await log2.locator(".badge").textContent(), "absent");
    assert.equal(await colour(log2.locator(".badge")), accent);
    assert.equal(await rowValue(log2, "observer"), "recording launches");
  });

  await check("an observer notice, tags and fallbacks in the decisions table", async () => {
    answers.status = null;
    answers.events = { status: 200, body: [
      { seq: 1, ts: 1e13, surface: "exec", subject: { path: "/opt/a" }, decision: "deny",
        enforced: true, reason: "default_deny", image: { replaced: true } },
      { seq: 2, ts: -1, subject: { path: "/opt/b" }, reason: "hash_timeout", image: { gone: true } },
      { seq: 3, ts: 1704164645, surface: "exec", subject: { path: "<observer>eslogger" },
        decision: "allow", enforced: false, reason: "default_allow",
        image: { unidentified: "observer_unavailable:missing" } },
    ] };
    await tick();
    const rows = p2.locator("#decisions tr");
    assert.equal(await rows.count(), 3);
    const cells = async (i) => rows.nth(i).locator("td").allTextContents();
    assert.deepEqual(await cells(0), ["2024-01-02 03:04:05 UTC", "exec", "observer status",
      "observer_unavailable:missing", "<observer>eslogger"]);
    assert.deepEqual(await cells(1), ["1969-12-31 23:59:59 UTC", "–", "–", "hash_timeout", "/opt/bimage gone"]);
    assert.deepEqual(await cells(2), ["–", "exec", "denyenforced", "default_deny", "/opt/achanged after launch"]);
    assert.equal(await colour(rows.nth(0).locator("td").nth(2).locator("span").first()), faint);
  });

  await check("failures: events as an empty list, status unavailable, compliance's note", async () => {
    answers.events = { status: 500, body: { error: "x" } };
    await tick();
    assert.deepEqual(await texts(p2, "#decisions td"), ["No decisions recorded yet."]);
    answers.events = null;
    await tick();
    const table = await p2.locator("#decisions").innerHTML();
    answers.status = { status: 503, body: { error: "x" } };
    answers.compliance = { status: 404, body: { error: "not found" } };
    const footer = await p2.locator("#updated").textContent();
    await tick();
    assert.equal(await p2.locator("#posture").textContent(), "status unavailable");
    assert.equal(await p2.locator("#decisions").innerHTML(), table);
    assert.equal(await p2.locator("#controls").textContent(),
        "No event log yet – run the enforcer to generate evidence.");
    assert.notEqual(await p2.locator("#updated").textContent(), footer);
    assert.deepEqual(seen2.errors, []);
  });
  await ctx2.close();
} catch (e) {
  failed++;
  console.log(`FAIL unexpected: ${e && e.stack ? e.stack : e}`);
} finally {
  await browser.close();
  clearTimeout(guard);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
