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
  // The page's timers run on a test clock, stopped before the page loads: its refreshes come
  // exactly when the test moves the clock on, however slow the machine is.
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await page.clock.pauseAt(new Date("2026-01-01T01:00:00Z"));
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

  // Waits until `cond` holds, polling; false when `ms` of real time passed first.
  const until = async (cond, ms = 10_000) => {
    const by = Date.now() + ms;
    while (!(await cond())) {
      if (Date.now() > by) return false;
      await sleep(50);
    }
    return true;
  };
  const footer = () => page.locator("#updated").textContent();
  const responses = (p) => seen.responses.filter((r) => new URL(r.url).pathname === p).length;

  // Three refreshes: at load, then each time the page's clock reaches the next 5 s.
  await page.locator("#updated", { hasText: /^updated / }).waitFor({ timeout: 10_000 });
  const early = [];
  for (let round = 2; round <= 3; round++) {
    const shown = await footer();
    await page.clock.runFor(4999);
    await sleep(200);
    early.push(paths(seen, "/api/status").length);
    await page.clock.runFor(1);
    await until(async () => responses("/api/compliance") >= round && (await footer()) !== shown);
  }

  await check("three rounds of requests 5 s apart, compliance after status and events", async () => {
    const st = paths(seen, "/api/status"), ev = paths(seen, "/api/events"), co = paths(seen, "/api/compliance");
    assert.equal(co.length, 3, `compliance requested ${co.length} times`);
    assert.equal(st.length, 3);
    assert.equal(ev.length, 3);
    assert.deepEqual(early, [1, 2], "a round came before its 5 s had passed");
    for (let i = 0; i < 3; i++) {
      const done = seen.responses.filter((f) => f.n < co[i].n).map((f) => new URL(f.url).pathname);
      assert.ok(done.filter((p) => p === "/api/status").length >= i + 1, `round ${i}: compliance before status ended`);
      assert.ok(done.filter((p) => p === "/api/events").length >= i + 1, `round ${i}: compliance before events ended`);
      const asked = seen.requests.filter((r) => r.n < co[i].n).map((r) => new URL(r.url).pathname);
      assert.equal(asked.filter((p) => p === "/api/status").length, i + 1, `round ${i}: status not asked with it`);
      assert.equal(asked.filter((p) => p === "/api/events").length, i + 1, `round ${i}: events not asked with it`);
    }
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
    const shown = await footer();
    const before = paths(seen, "/api/status").length;
    // Every change of the card and of the footer, in order.
    await page.evaluate(() => {
      window.__changes = [];
      for (const id of ["controls", "updated"]) {
        new MutationObserver(() => window.__changes.push(id))
            .observe(document.getElementById(id), { childList: true, subtree: true, characterData: true });
      }
    });
    let busy = 0;
    await page.route("**/api/compliance", (route) => {
      busy++;
      return route.fulfill({ status: 429, contentType: "application/json; charset=utf-8",
        headers: { "Retry-After": "1" }, body: '{"error":"server busy; retry shortly"}' });
    });
    await page.clock.runFor(5000);
    assert.ok(await until(() => busy >= 1), "compliance was not asked");
    await page.unroute("**/api/compliance");
    assert.equal(busy, 1);
    assert.ok(paths(seen, "/api/status").length > before);
    await sleep(300);
    assert.equal(await page.locator("#controls").innerHTML(), card);
    assert.equal(await footer(), shown);
    // The next round answers: the card and the footer change once, in that round only.
    for (let i = 0; i < 3 && (await footer()) === shown; i++) {
      await page.clock.runFor(5000);
      await until(async () => (await footer()) !== shown);
    }
    assert.notEqual(await footer(), shown);
    const changes = await page.evaluate(() => window.__changes);
    assert.equal(changes.filter((c) => c === "updated").length, 1, JSON.stringify(changes));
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

  await check("long subjects: time and rule unbroken, the subject takes the rest, the page stays short", async () => {
    const long = "/opt/" + "x".repeat(2495);
    const huge = (i) => `/srv/${i}/` + "a".repeat(60_000);
    const events = [{ seq: 1, ts: 1704164645, surface: "exec", subject: { path: "/usr/bin/env" },
      decision: "allow", enforced: false, rule_id: "tools", reason: "allow_rule" }];
    for (let i = 0; i < 16; i++) {
      events.push({ seq: 2 + i, ts: 1704164645 + i, surface: "exec", subject: { path: huge(i) },
        decision: "deny", enforced: i === 0, reason: "default_deny" });
    }
    events.push({ seq: 20, ts: 1704164700, surface: "exec", subject: { path: long },
      decision: "deny", enforced: true, reason: "default_deny", image: { gone: true } });
    answers.events = { status: 200, body: events };
    await tick();
    assert.equal(await p2.locator("#decisions tr").count(), 18);
    for (const width of [1366, 500, 320]) {
      await p2.setViewportSize({ width, height: 900 });
      const m = await p2.evaluate(() => {
        const lines = (node) => {
          const r = document.createRange();
          r.selectNodeContents(node);
          return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        };
        const rows = [...document.querySelectorAll("#decisions tr")];
        const wrap = document.querySelector(".table-wrap");
        const table = wrap.querySelector("table").getBoundingClientRect();
        const first = rows[0].children;
        return {
          timeLines: Math.max(...rows.map((r) => lines(r.children[0]))),
          ruleLines: Math.max(...rows.map((r) => lines(r.children[3]))),
          timeWidth: first[0].getBoundingClientRect().width,
          subjectWidth: first[4].getBoundingClientRect().width,
          othersWidth: [0, 1, 2, 3].reduce((a, i) => a + first[i].getBoundingClientRect().width, 0),
          tableWidth: table.width,
          wrapScroll: wrap.scrollWidth, wrapWidth: wrap.clientWidth,
          pageWidth: document.documentElement.scrollWidth,
          pageHeight: document.documentElement.scrollHeight,
          subjectText: rows[0].children[4].querySelector("span").textContent,
        };
      });
      const at = `${width} px: ${JSON.stringify({ ...m, subjectText: m.subjectText.length })}`;
      assert.equal(m.timeLines, 1, at);
      assert.equal(m.ruleLines, 1, at);
      assert.ok(m.timeWidth >= 120, at);
      assert.ok(m.subjectWidth >= m.tableWidth - m.othersWidth - 1, at);
      assert.ok(m.pageHeight < 12_000, at);
      assert.ok(m.pageWidth <= width, `the page itself scrolls sideways: ${at}`);
      if (m.tableWidth > m.wrapWidth + 1) assert.ok(m.wrapScroll > m.wrapWidth, at);
      if (width === 1366) assert.ok(m.subjectWidth > m.tableWidth / 2, at);
      // The whole path is still the cell's text, shortened only on screen.
      assert.equal(m.subjectText, long);
      await p2.screenshot({ path: path.join(outDir, `console-long-${width}px.png`) });
    }
    await p2.setViewportSize({ width: 1280, height: 900 });
    answers.events = null;
  });

  await check("every badge and pill has a contrast of at least 4.5:1", async () => {
    answers.events = { status: 200, body: [
      { seq: 1, ts: 1704164645, surface: "exec", subject: { path: "/usr/bin/env" }, decision: "allow",
        enforced: false, reason: "allow_rule" },
      { seq: 2, ts: 1704164646, surface: "exec", subject: { path: "/usr/bin/curl" }, decision: "deny",
        enforced: true, reason: "deny_rule" }] };
    answers.status = { status: 200, body: { ...status, observer: "observer_ok",
      policy: { ...status.policy, expired: true, signature_verified: false },
      log: { ...status.log, integrity: "tampered" } } };
    await tick();
    const ratios = await p2.evaluate(() => {
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      }).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
      const background = (n) => {
        for (; n; n = n.parentElement) {
          const c = rgb(getComputedStyle(n).backgroundColor);
          if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
        }
        return [255, 255, 255];
      };
      return [...document.querySelectorAll(".badge, .pill")].map((n) => {
        const a = lum(rgb(getComputedStyle(n).color)), b = lum(background(n));
        return { text: n.textContent, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
      });
    });
    const texts = ratios.map((r) => r.text);
    for (const t of ["allow", "deny", "unverified signature", "expired", "tampered"]) assert.ok(texts.includes(t), t);
    for (const r of ratios) assert.ok(r.ratio >= 4.5, `${r.text}: ${r.ratio.toFixed(2)}:1`);
    answers.events = null;
    answers.status = null;
  });

  await check("the header is one line at 320 px and its sub-title has no direction override", async () => {
    const name = "host-\u202Eexe.txt-" + "d".repeat(200);
    answers.status = { status: 200, body: { ...status, data_dir: name } };
    await tick();
    await p2.setViewportSize({ width: 320, height: 700 });
    const sub = p2.locator("#subtitle");
    assert.equal(await sub.textContent(), name.replace("\u202E", "\uFFFD"));
    const m = await p2.evaluate(() => ({
      header: document.querySelector("header").getBoundingClientRect().height,
      lines: (() => {
        const r = document.createRange();
        r.selectNodeContents(document.getElementById("subtitle"));
        return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
      })(),
      brand: document.querySelector(".brand").getBoundingClientRect().height,
      pageWidth: document.documentElement.scrollWidth,
    }));
    assert.equal(m.lines, 1, JSON.stringify(m));
    assert.ok(m.header <= 56, JSON.stringify(m));
    assert.ok(m.brand < 30, JSON.stringify(m));
    assert.ok(m.pageWidth <= 320, JSON.stringify(m));
    await p2.screenshot({ path: path.join(outDir, "console-320px.png") });
    await p2.setViewportSize({ width: 1280, height: 900 });
    answers.status = null;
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
