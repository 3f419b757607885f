// The console page in the system's Chromium, against a running `ostrem-ctl serve`.
//
//   OSTREM_CONSOLE_URL  the server's base address, e.g. http://127.0.0.1:41234
//   OSTREM_BROWSER_OUT  a directory for the screenshots
//   OSTREM_EXPECT       JSON with what the data directory holds: {"signer": "<key id>",
//                       "rtlo_path": "...", "far_ts_path": "..."}
//   OSTREM_CONSOLE_PID  the server's process id: the script stops it (SIGSTOP) for a while and
//                       resumes it (SIGCONT)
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
const serverPid = Number(process.env.OSTREM_CONSOLE_PID);
if (!base || !outDir || !serverPid) {
  console.error("OSTREM_CONSOLE_URL, OSTREM_BROWSER_OUT and OSTREM_CONSOLE_PID are required");
  process.exit(2);
}
const origin = new URL(base).origin;
const port = new URL(base).port;
fs.mkdirSync(outDir, { recursive: true });
const driver = JSON.parse(fs.readFileSync(new URL("./node_modules/playwright-core/package.json", import.meta.url)));
console.log(`node ${process.version}, playwright-core ${driver.version}`);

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

// The server, stopped or resumed; a stopped one is resumed whatever ends the script.
let serverStopped = false;
function stopServer(stop) {
  process.kill(serverPid, stop ? "SIGSTOP" : "SIGCONT");
  serverStopped = stop;
}
process.on("exit", () => {
  if (serverStopped) process.kill(serverPid, "SIGCONT");
});

// The whole run is bounded, whatever hangs.
const guard = setTimeout(() => {
  console.log("FAIL the browser test ran past its 170 s bound");
  process.exit(1);
}, 170_000);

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
    // Where the lines of `node`'s text begin, as offsets into its textContent (the first
    // line's 0 left out).
    window.__lineStarts = (node) => {
      const starts = [];
      const r = document.createRange();
      const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      let offset = 0, top = null;
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        for (let i = 0; i < t.length; i++) {
          r.setStart(t, i);
          r.setEnd(t, i + 1);
          const box = r.getClientRects()[0];
          if (!box || box.width === 0) continue;
          if (top !== null && box.top > top + 2) starts.push(offset + i);
          top = box.top;
        }
        offset += t.length;
      }
      return starts;
    };
    // The decisions table as the reader sees it: per row, how much of the subject cell and of
    // its path's text lies inside the card's visible box, and how the row's cells are placed.
    window.__subjects = () => {
      const wrap = document.querySelector(".table-wrap");
      const box = wrap.getBoundingClientRect();
      const left = box.left + wrap.clientLeft, right = left + wrap.clientWidth;
      const rows = [...document.querySelectorAll("#decisions tr")].filter((tr) => tr.children.length === 5);
      return {
        wrapScroll: wrap.scrollWidth, wrapWidth: wrap.clientWidth,
        tableWidth: wrap.querySelector("table").getBoundingClientRect().width,
        pageWidth: document.documentElement.scrollWidth,
        rows: rows.map((tr) => {
          const cell = tr.children[4].getBoundingClientRect();
          const path = tr.children[4].querySelector(".path");
          const r = document.createRange();
          r.selectNodeContents(path);
          const text = [...r.getClientRects()].filter((x) => x.width > 0);
          const others = [0, 1, 2, 3].map((i) => tr.children[i].getBoundingClientRect());
          return {
            path: path.textContent.slice(0, 40),
            cellWidth: Math.round(cell.width),
            visible: Math.round(Math.min(cell.right, right) - Math.max(cell.left, left)),
            textInside: text.every((x) => x.left >= left - 1 && x.right <= right + 1),
            clipped: path.scrollHeight > path.clientHeight + 1 || path.scrollWidth > path.clientWidth + 1,
            timeStarts: window.__lineStarts(tr.children[0]),
            otherLines: new Set(others.map((o) => Math.round(o.top))).size,
            subjectBelow: cell.top >= Math.max(...others.map((o) => o.bottom)) - 1,
          };
        }),
      };
    };
  });
  page.on("request", (r) => seen.requests.push({ url: r.url(), at: Date.now(), n: order++,
    tag: r.headers()["if-none-match"] }));
  page.on("response", (r) => seen.responses.push({ url: r.url(), at: Date.now(), n: order++,
    status: r.status(), tag: r.headers()["etag"] }));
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

// At each width the subject is whole and in view: neither the card nor the page scrolls
// sideways, every subject cell lies inside the card's visible box with room to read and its
// path's text is inside it and not cut; the time breaks, if at all, only at its space (never
// at the widest); at 560 px and less each decision is a block, its time, surface, decision and
// rule on one or two lines and the subject beneath them.
const WIDTHS = [320, 500, 683, 768, 1366];
async function subjectsInView(page, width) {
  await page.setViewportSize({ width, height: 900 });
  const m = await page.evaluate(() => window.__subjects());
  const at = `${width} px: ${JSON.stringify(m)}`;
  assert.ok(m.rows.length > 0, at);
  assert.ok(m.pageWidth <= width, `the page scrolls sideways at ${at}`);
  assert.ok(m.wrapScroll <= m.wrapWidth, `the table scrolls sideways at ${at}`);
  for (const r of m.rows) {
    assert.ok(r.visible >= r.cellWidth - 1, `a subject is cut at the card's edge at ${at}`);
    assert.ok(r.visible >= 110, `a subject is squeezed at ${at}`);
    assert.ok(r.textInside && !r.clipped, `a subject's text is out of view at ${at}`);
    assert.ok(r.timeStarts.length === 0 || (r.timeStarts.length === 1 && r.timeStarts[0] === 11),
        `a time breaks elsewhere than at its space at ${at}`);
    if (width >= 1366) assert.equal(r.timeStarts.length, 0, `a time breaks at ${at}`);
    if (width <= 560) assert.ok(r.otherLines <= 2 && r.subjectBelow, `a row is not a block at ${at}`);
  }
}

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

  await check("an unchanged view is asked with its tag, answered 304 and redraws nothing", async () => {
    for (const view of ["/api/status", "/api/events", "/api/compliance"]) {
      const asked = paths(seen, view);
      const answered = seen.responses.filter((r) => new URL(r.url).pathname === view);
      assert.equal(asked[0].tag, undefined, view);
      assert.equal(answered[0].status, 200, view);
      assert.match(answered[0].tag, /^"[0-9a-f]{16}"$/, view);
      for (let i = 1; i < asked.length; i++) {
        assert.equal(asked[i].tag, answered[0].tag, `${view} round ${i}`);
        assert.equal(answered[i].status, 304, `${view} round ${i}`);
      }
    }
    await page.evaluate(() => {
      window.__redrawn = [];
      for (const id of ["posture", "controls", "decisions"]) {
        new MutationObserver(() => window.__redrawn.push(id)).observe(document.getElementById(id),
            { childList: true, subtree: true, characterData: true, attributes: true });
      }
    });
    const shown = await footer();
    await page.clock.runFor(5000);
    assert.ok(await until(async () => (await footer()) !== shown));
    assert.deepEqual(await page.evaluate(() => window.__redrawn), []);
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
    assert.equal((await rows.first().locator("td").nth(4).locator(".path").textContent()),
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
    const subjects = await texts(page, "#decisions td:nth-child(5) .path");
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
      const p = await rows.nth(i).locator("td").nth(4).locator(".path").textContent();
      if (p === want.far_ts_path) far = t;
    }
    assert.equal(far, "–");
    assert.ok(times.some((t) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/.test(t)), JSON.stringify(times));
    assert.equal(await colour(rows.first().locator("td").first().locator("span").first()), faint);
  });

  await check("the subject is whole and in view at 320, 500, 683, 768 and 1366 px", async () => {
    try {
      for (const width of WIDTHS) await subjectsInView(page, width);
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  await check("one h1, the brand; the marks named met and not met; the table a named region", async () => {
    assert.deepEqual(await texts(page, "h1"), ["Pelzor Ostrem"]);
    const marks = await texts(page, "#controls .mark");
    assert.ok(marks.length > 0);
    assert.equal(await page.getByRole("img", { name: "met", exact: true }).count(),
        marks.filter((m) => m === "✓").length);
    assert.equal(await page.getByRole("img", { name: "not met", exact: true }).count(),
        marks.filter((m) => m === "·").length);
    const region = page.getByRole("region", { name: "Recent decisions" });
    assert.equal(await region.locator("#decisions").count(), 1);
    assert.equal(await region.getAttribute("tabindex"), "0");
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
  // From here the page refreshes only when a check moves its clock on, so that no refresh
  // begun before a check changes the answers can end in that check's round.
  {
    const loaded = await p2.locator("#updated").textContent();
    await p2.clock.pauseAt(Date.now() + 3_600_000);
    const by = Date.now() + 5000;
    while (await p2.locator("#updated").textContent() === loaded && Date.now() < by) await sleep(50);
  }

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
          subjectText: rows[0].children[4].querySelector(".path").title,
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
      // The whole path is still in the cell (its title, and its text once the row is opened).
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

  await check("ordinary rows at their widest and an empty table fit their card at every width", async () => {
    answers.events = { status: 200, body: [
      { seq: 1, ts: 1704164645, surface: "exec", subject: { path: "/usr/bin/base64" }, decision: "deny",
        enforced: true, rule_id: "allow-signed-developer-tools-2024", reason: "deny_rule" },
      { seq: 2, ts: 1704164646, surface: "write", subject: { path: "<observer>eslogger" }, decision: "allow",
        enforced: true, reason: "default_allow", image: { unidentified: "observer_unavailable:missing_binary" } },
      { seq: 3, ts: 1704164647, surface: "exec", subject: { path: "/usr/local/bin/backup-agent" },
        decision: "deny", enforced: true, reason: "default_deny", image: { unidentified: "image_changed" } },
    ] };
    await tick();
    try {
      for (const width of WIDTHS) await subjectsInView(p2, width);
      answers.events = { status: 200, body: [] };
      await tick();
      await p2.setViewportSize({ width: 320, height: 700 });
      const m = await p2.evaluate(() => window.__subjects());
      assert.deepEqual(await texts(p2, "#decisions td"), ["No decisions recorded yet."]);
      assert.ok(m.wrapScroll <= m.wrapWidth && m.tableWidth <= m.wrapWidth && m.pageWidth <= 320,
          JSON.stringify(m));
    } finally {
      await p2.setViewportSize({ width: 1280, height: 900 });
      answers.events = null;
    }
  });

  await check("an opened row stays open through refreshes, its whole rule and path shown; keys open it", async () => {
    const rule = "allow-signed-developer-tools-" + "z".repeat(40);
    const long = "/Applications/" + "Very Long Application Name/".repeat(6) + "report-final.pdf";
    const ev = (seq, more) => ({ seq, ts: 1704164645 + seq, surface: "exec", decision: "deny",
      enforced: false, reason: "deny_rule", ...more });
    const events = [ev(1, { subject: { path: "/usr/bin/env" }, rule_id: "tools" }),
      ev(2, { subject: { path: "/usr/bin/base64" }, rule_id: rule }),
      ev(3, { subject: { path: long }, reason: "default_deny" })];
    answers.events = { status: 200, body: events };
    await tick();
    await p2.setViewportSize({ width: 768, height: 900 });
    try {
      const rows = p2.locator("#decisions tr");
      const subject = (i) => rows.nth(i).locator(".path");
      const ruleShown = (i) => rows.nth(i).locator("td.rule, td:nth-child(4)").evaluate(
          (n) => ({ text: n.textContent, whole: n.scrollWidth <= n.clientWidth + 1 }));
      const expanded = (i) => subject(i).getAttribute("aria-expanded");
      // Closed: the long path shows its start and its file name; the rule what fits.
      assert.equal(await subject(0).evaluate((n) => n.tagName), "BUTTON");
      const closed = await subject(0).textContent();
      assert.ok(closed.includes("…") && closed.endsWith("/report-final.pdf") && closed.length < long.length, closed);
      assert.ok(closed.startsWith("/Applications/Very Long"), closed);
      assert.equal(await subject(0).getAttribute("title"), long);
      assert.equal((await ruleShown(1)).whole, false);
      assert.equal(await expanded(1), "false");
      // A click opens the long path; Tab and Enter the next row, whose rule then shows whole.
      await subject(0).click();
      assert.equal(await expanded(0), "true");
      assert.equal(await subject(0).textContent(), long);
      await p2.keyboard.press("Tab");
      assert.equal(await subject(1).evaluate((n) => n === document.activeElement), true);
      const ring = await subject(1).evaluate((n) => getComputedStyle(n));
      assert.ok(ring.outlineStyle !== "none" && parseFloat(ring.outlineWidth) >= 1,
          `${ring.outlineStyle} ${ring.outlineWidth}`);
      await p2.keyboard.press("Enter");
      assert.equal(await expanded(1), "true");
      assert.deepEqual(await ruleShown(1), { text: rule, whole: true });
      // A new decision arrives: both rows stay open, the keyboard stays on its row.
      answers.events = { status: 200, body: [...events, ev(4, { subject: { path: "/usr/bin/id" } })] };
      await tick();
      assert.equal(await rows.count(), 4);
      assert.deepEqual([await expanded(0), await expanded(1), await expanded(2), await expanded(3)],
          ["false", "true", "true", "false"]);
      assert.equal(await subject(1).textContent(), long);
      assert.deepEqual(await ruleShown(2), { text: rule, whole: true });
      assert.equal(await subject(2).evaluate((n) => n === document.activeElement), true);
      await p2.keyboard.press("Enter");
      assert.equal(await expanded(2), "false");
      assert.equal((await ruleShown(2)).whole, false);
      await subject(1).click();
      assert.equal(await expanded(1), "false");
      // The same body again rebuilds nothing.
      await p2.evaluate(() => {
        window.__tableChanges = 0;
        new MutationObserver(() => window.__tableChanges++).observe(document.getElementById("decisions"),
            { childList: true, subtree: true, characterData: true, attributes: true });
      });
      await tick();
      assert.equal(await p2.evaluate(() => window.__tableChanges), 0);
    } finally {
      await p2.setViewportSize({ width: 1280, height: 900 });
      answers.events = null;
    }
  });

  await check("140 subjects of 60 KB: only their ends enter the page until one is opened", async () => {
    const events = [];
    for (let i = 0; i < 140; i++) {
      events.push({ seq: i + 1, ts: 1704164645 + i, surface: "exec", decision: "deny", enforced: false,
        reason: "default_deny", subject: { path: `/srv/${i}/` + "a".repeat(60_000) + "/tool" } });
    }
    answers.events = { status: 200, body: events };
    await tick();
    try {
      const m = await p2.evaluate(() => ({
        rows: document.querySelectorAll("#decisions tr").length,
        text: document.getElementById("decisions").textContent.length,
        titles: Math.max(...[...document.querySelectorAll("#decisions [title]")].map((n) => n.title.length)),
      }));
      assert.equal(m.rows, 140);
      assert.ok(m.text < 140 * 400, JSON.stringify(m));
      assert.ok(m.titles <= 4097, JSON.stringify(m));
      const first = p2.locator("#decisions tr").first().locator(".path");
      assert.ok((await first.textContent()).endsWith("aaaa/tool"));
      await first.click();
      assert.equal(await first.textContent(), events[139].subject.path);
    } finally {
      answers.events = null;
    }
  });

  await check("a 3000-character policy id keeps the posture cards short; opened, it shows whole", async () => {
    const id = "policy-" + "x".repeat(2986) + "-final";
    const withId = (records) => ({ status: 200, body: { ...status, policy: { ...status.policy, policy_id: id },
      log: { ...status.log, records } } });
    answers.status = withId(5);
    await tick();
    try {
      for (const width of [320, 1366]) {
        await p2.setViewportSize({ width, height: 900 });
        const heights = await p2.locator("#posture .card").evaluateAll(
            (cards) => cards.map((c) => Math.round(c.getBoundingClientRect().height)));
        assert.equal(heights.length, 3);
        assert.ok(Math.max(...heights) <= 480, `${width} px: ${heights}`);
      }
      const value = () => cardOf(p2, "Active policy").locator(".row", { has: p2.locator(".k", { hasText: /^policy$/ }) })
          .locator(".v");
      const opener = () => value().locator("button");
      assert.equal(await opener().getAttribute("aria-expanded"), "false");
      const shut = await value().evaluate((n) => n.getBoundingClientRect().height);
      await opener().click();
      assert.equal(await opener().getAttribute("aria-expanded"), "true");
      assert.equal(await value().textContent(), id);
      const open = await value().evaluate((n) => n.getBoundingClientRect().height);
      assert.ok(open > shut * 4, `${shut} -> ${open}`);
      // Still open when the next refresh redraws the cards.
      answers.status = withId(6);
      await tick();
      assert.equal(await rowValue(cardOf(p2, "Event log"), "records"), "6");
      assert.equal(await opener().getAttribute("aria-expanded"), "true");
      await opener().click();
      assert.equal(await opener().getAttribute("aria-expanded"), "false");
    } finally {
      await p2.setViewportSize({ width: 1280, height: 900 });
      answers.status = null;
    }
  });

  // Decisions 1..n, newest last as the server sends them, and the opener of a decision's row.
  const decision = (seq) => ({ seq, ts: 1704164645 + seq, surface: "exec", decision: seq % 3 ? "deny" : "allow",
    enforced: false, reason: "default_deny", subject: { path: `/usr/local/bin/tool-${seq}` } });
  const decisions = (n) => Array.from({ length: n }, (_, i) => decision(i + 1));
  const rowOpener = (seq) => p2.locator(`#decisions button[data-seq="${seq}"]`);
  const postureOpener = (title, key) => cardOf(p2, title)
      .locator(".row", { has: p2.locator(".k", { hasText: new RegExp(`^${key}$`) }) }).locator("button");
  const isFocused = (loc) => loc.evaluate((n) => n === document.activeElement);

  await check("the keyboard stays on a posture value's button while the status changes", async () => {
    const id = "policy-" + "y".repeat(200);
    // The last decision changes with nearly every status; its button is drawn again with its new text.
    const summary = (records) => `DENY exec /opt/${"z".repeat(200)}/tool-${records}`;
    const withRecords = (records) => ({ status: 200, body: { ...status,
      policy: { ...status.policy, policy_id: id },
      log: { ...status.log, records, last_event: { ...(status.log && status.log.last_event), summary: summary(records) } } } });
    answers.status = withRecords(5);
    await tick();
    try {
      const policy = postureOpener("Active policy", "policy");
      const last = postureOpener("Event log", "last decision");
      await policy.focus();
      answers.status = withRecords(6);
      await tick();
      assert.equal(await rowValue(cardOf(p2, "Event log"), "records"), "6");
      assert.equal(await isFocused(policy), true, "the focus left the policy id's button");
      // The keyboard goes on from there: Tab reaches the next button, Enter opens it.
      await p2.keyboard.press("Tab");
      assert.equal(await isFocused(last), true, "Tab did not go on from the policy id's button");
      await p2.keyboard.press("Enter");
      answers.status = withRecords(7);
      await tick();
      assert.equal(await rowValue(cardOf(p2, "Event log"), "records"), "7");
      assert.equal(await isFocused(last), true, "the focus left the last decision's button");
      assert.equal(await last.getAttribute("aria-expanded"), "true");
      assert.equal(await last.textContent(), summary(7));
      await p2.keyboard.press("Enter");
      assert.equal(await last.getAttribute("aria-expanded"), "false");
    } finally {
      await p2.evaluate(() => document.activeElement && document.activeElement.blur());
      answers.status = null;
    }
  });

  // The reader's row: opened (the focus elsewhere), focused, or under the top of the view
  // below the header; ten new decisions arrive above it and it stays where it was on screen.
  // At the top of the page with nothing opened, the new rows come into view as before.
  await check("ten new decisions above the reader's row leave it where it is on screen", async () => {
    const cases = [
      { width: 1366, reader: "opened" }, { width: 768, reader: "opened" }, { width: 320, reader: "opened" },
      { width: 1366, reader: "focused" }, { width: 768, reader: "scrolled" }, { width: 1366, reader: "top" },
    ];
    const top = (seq) => rowOpener(seq).evaluate((n) => n.closest("tr").getBoundingClientRect().top);
    const wrong = [];
    try {
      for (const c of cases) {
        const at = `${c.width} px, ${c.reader}`;
        await p2.setViewportSize({ width: c.width, height: 800 });
        answers.events = { status: 200, body: decisions(30) };
        await tick();
        await p2.evaluate(() => window.scrollTo(0, 0));
        const row = rowOpener(15);
        if (c.reader === "opened") {
          await row.click();
          await p2.evaluate(() => document.activeElement.blur());
        }
        if (c.reader === "focused") await row.focus();
        if (c.reader !== "top") await row.evaluate((n) => n.scrollIntoView({ block: "center" }));
        if (c.reader === "scrolled") {
          // The row just under the header, the top of what the reader sees.
          await row.evaluate((n) => window.scrollBy(0, n.closest("tr").getBoundingClientRect().top -
              document.querySelector("header").getBoundingClientRect().bottom - 3));
        }
        const before = await top(15), scrolled = await p2.evaluate(() => window.scrollY);
        answers.events = { status: 200, body: decisions(40) };
        await tick();
        assert.equal(await p2.locator("#decisions tr").count(), 40, at);
        const after = await top(15);
        if (c.reader === "top") {
          assert.equal(await p2.evaluate(() => window.scrollY), 0, at);
          if (after < before + 100) wrong.push(`${at}: the new rows did not come into view: ${before} -> ${after}`);
        } else {
          assert.ok(scrolled > 0, at);
          if (Math.abs(after - before) > 2) wrong.push(`${at}: the row moved from ${before} to ${after} px`);
        }
        assert.equal(await row.getAttribute("aria-expanded"), c.reader === "opened" ? "true" : "false", at);
        if (c.reader === "focused") assert.equal(await isFocused(row), true, at);
        if (c.reader === "opened") await row.click();
        await p2.evaluate(() => document.activeElement && document.activeElement.blur());
      }
      assert.deepEqual(wrong, []);
    } finally {
      await p2.setViewportSize({ width: 1280, height: 900 });
      await p2.evaluate(() => window.scrollTo(0, 0));
      answers.events = null;
    }
  });

  // Decisions from..to, newest last, and the top of a decision's row on screen (null once it
  // is no longer listed).
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => decision(from + i));
  const rowTop = (seq) => p2.evaluate((s) => {
    const b = document.querySelector(`#decisions button[data-seq="${s}"]`);
    return b ? b.closest("tr").getBoundingClientRect().top : null;
  }, seq);

  // Scroll offsets are whole pixels and rows are not: a fraction lost at each correction adds
  // up over the refreshes of a reader who keeps a row open.
  await check("an opened row keeps its place within 1 px through 28 refreshes at 1366 px", async () => {
    try {
      await p2.setViewportSize({ width: 1366, height: 800 });
      answers.events = { status: 200, body: decisions(30) };
      await tick();
      await p2.evaluate(() => window.scrollTo(0, 0));
      await rowOpener(15).click();
      await p2.evaluate(() => document.activeElement.blur());
      await rowOpener(15).evaluate((n) => n.scrollIntoView({ block: "center" }));
      const before = await rowTop(15);
      const moved = [];
      for (let i = 1; i <= 28; i++) {
        answers.events = { status: 200, body: decisions(30 + 4 * i) };
        await tick();
        moved.push(Math.round(((await rowTop(15)) - before) * 100) / 100);
      }
      assert.equal(await p2.locator("#decisions tr").count(), 142);
      assert.equal(await rowOpener(15).getAttribute("aria-expanded"), "true");
      assert.ok(moved.every((m) => Math.abs(m) < 1), `the row moved by ${JSON.stringify(moved)} px`);
      console.log(`     at most ${Math.max(...moved.map(Math.abs))} px from its place in 28 refreshes`);
      await rowOpener(15).click();
    } finally {
      await p2.setViewportSize({ width: 1280, height: 900 });
      await p2.evaluate(() => window.scrollTo(0, 0));
      answers.events = null;
    }
  });

  // The view lists a fixed number of decisions (150): at the end of the page new rows push an
  // opened row down with nothing more to scroll to, until it leaves the list. The page keeps
  // the row where it is on screen while it is listed, then says that it left.
  await check("an opened row at the end of a full list stays put, then is named when it leaves it", async () => {
    const wrong = [];
    try {
      for (const width of [1366, 320]) {
        await p2.setViewportSize({ width, height: 800 });
        answers.events = { status: 200, body: range(1, 150) };
        await tick();
        await p2.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        // The 140th row of 150, in the last screenful.
        await rowOpener(11).click();
        await p2.evaluate(() => document.activeElement.blur());
        const before = await rowTop(11);
        assert.ok(before > 100 && before < 700, `${width} px: the row is at ${before} px`);
        const tops = [];
        for (let i = 1; i <= 11; i++) {
          answers.events = { status: 200, body: range(1 + i, 150 + i) };
          await tick();
          tops.push(await rowTop(11));
        }
        const held = tops.slice(0, 10).map((t) => (t === null ? null : Math.round((t - before) * 10) / 10));
        if (!held.every((m) => m !== null && Math.abs(m) <= 2))
          wrong.push(`${width} px: the row moved by ${JSON.stringify(held)} px from ${before}`);
        else console.log(`     ${width} px: at most ${Math.max(...held.map(Math.abs))} px from its place in 10 refreshes`);
        assert.equal(tops[10], null, `${width} px: still listed`);
        assert.equal(await p2.locator("#decisions tr").count(), 150);
        const note = await p2.evaluate(() => {
          const n = document.getElementById("left-list");
          if (!n) return { text: null };
          const r = n.getBoundingClientRect();
          return { text: n.hidden ? null : n.textContent, top: r.top, bottom: r.bottom,
            header: document.querySelector("header").getBoundingClientRect().bottom, height: innerHeight };
        });
        const said = "An opened decision left the list: /usr/local/bin/tool-11, 2024-01-02 03:04:16 UTC " +
            "(only the 150 most recent decisions are listed).";
        if (note.text !== said) wrong.push(`${width} px: ${JSON.stringify(note.text)}`);
        else if (!(note.top >= note.header && note.bottom <= note.height))
          wrong.push(`${width} px: the note is out of view: ${JSON.stringify(note)}`);
        // Opening or closing another row takes the note away.
        await rowOpener(150).click();
        assert.equal(await p2.locator("#left-list").isHidden(), true, `${width} px: the note stays`);
        await rowOpener(150).click();
        await p2.evaluate(() => document.activeElement.blur());
        await p2.evaluate(() => window.scrollTo(0, 0));
      }
      assert.deepEqual(wrong, []);
    } finally {
      await p2.setViewportSize({ width: 1280, height: 900 });
      await p2.evaluate(() => window.scrollTo(0, 0));
      answers.events = null;
    }
  });

  // Every stop of the keyboard, forwards from the top of the page and backwards from its end:
  // the buttons and the decisions region too, which is taller than the window and so is left
  // where it is by the browser when part of it is in view. A low window makes the region taller
  // than it at every width.
  await check("every focus stop reached by Tab and Shift+Tab at 320, 768 and 1366 px is clear of the sticky header", async () => {
    answers.status = { status: 200, body: { ...status, policy: { ...status.policy, policy_id: "policy-" + "w".repeat(300) } } };
    answers.events = { status: 200, body: decisions(20) };
    await tick();
    const behind = {};
    try {
      const stops = await p2.evaluate(() => document.querySelectorAll("button, [tabindex='0']").length);
      assert.ok(stops >= 22, `${stops} focusable elements`);
      for (const width of [320, 768, 1366]) {
        await p2.setViewportSize({ width, height: 500 });
        for (const key of ["Tab", "Shift+Tab"]) {
          // Tab starts after the header, Shift+Tab before the footer: a click there moves the
          // keyboard's starting point to it.
          await p2.evaluate((back) => {
            if (document.activeElement) document.activeElement.blur();
            window.scrollTo(0, back ? document.documentElement.scrollHeight : 0);
            window.__stops = new WeakSet();
          }, key === "Shift+Tab");
          await p2.locator(key === "Tab" ? "header .brand" : "footer").click();
          const hidden = [];
          let reached = 0, region = 0, least = Infinity;
          for (let i = 0; i < stops + 5; i++) {
            await p2.keyboard.press(key);
            const m = await p2.evaluate(() => {
              const n = document.activeElement;
              if (!n || n === document.body || window.__stops.has(n)) return null;
              window.__stops.add(n);
              const header = document.querySelector("header").getBoundingClientRect().bottom;
              const r = n.getBoundingClientRect();
              // The focus ring (2 px, 2 px off the element) is to be clear of it too.
              return { what: n.getAttribute("role") || n.tagName, text: n.textContent.trim().slice(0, 30),
                top: r.top - 4, header, height: innerHeight };
            });
            if (m === null) break;
            reached++;
            if (m.what === "region") region++;
            if (m.top < m.header - 0.5 || m.top >= m.height) hidden.push(m);
            least = Math.min(least, m.top - m.header);
          }
          assert.equal(reached, stops, `${width} px, ${key}: ${reached} of ${stops} stops reached`);
          assert.equal(region, 1, `${width} px, ${key}`);
          if (hidden.length > 0) behind[`${width} px, ${key}, ${hidden.length} of ${reached}`] = hidden;
          console.log(`     ${width} px, ${key}: ${reached} stops, the nearest ${least.toFixed(1)} px below the header`);
        }
      }
      assert.deepEqual(behind, {}, "focus stops behind the header");
    } finally {
      await p2.evaluate(() => document.activeElement && document.activeElement.blur());
      await p2.setViewportSize({ width: 1280, height: 900 });
      await p2.evaluate(() => window.scrollTo(0, 0));
      answers.status = null;
      answers.events = null;
    }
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

  // A server that stops answering: the page gives each request 15 s, then shows the failures.
  await check("a stopped server: after 15 s status unavailable, then the controls' note", async () => {
    const ctx3 = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ctx3.setDefaultTimeout(5000);
    const { page: p3, seen: seen3 } = await openPage(ctx3);
    try {
      await p3.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
      await p3.clock.pauseAt(new Date("2026-01-01T01:00:00Z"));
      await p3.goto(base + "/");
      await p3.locator("#updated", { hasText: /^updated / }).waitFor({ timeout: 10_000 });
      const shown = await p3.locator("#updated").textContent();
      stopServer(true);
      await p3.clock.runFor(5000);
      assert.ok(await until(async () => paths(seen3, "/api/status").length === 2 &&
          paths(seen3, "/api/events").length === 2), "the next refresh did not ask");
      await p3.clock.runFor(14_500);
      await sleep(300);
      assert.deepEqual(await texts(p3, "#posture .card h3"), ["Active policy", "Event log", "Trust & anti-rollback"],
          "gave up before 15 s");
      await p3.clock.runFor(1000);
      assert.ok(await until(async () => (await p3.locator("#posture").textContent()) === "status unavailable", 3000),
          "no failure display 15 s after the requests");
      assert.ok(await until(async () => paths(seen3, "/api/compliance").length === 2, 3000));
      assert.equal(await p3.locator("#updated").textContent(), shown);
      await p3.clock.runFor(15_000);
      assert.ok(await until(async () => (await p3.locator("#controls").textContent()) ===
          "No event log yet – run the enforcer to generate evidence.", 3000));
      assert.ok(await until(async () => (await p3.locator("#updated").textContent()) !== shown, 3000));
    } finally {
      stopServer(false);
      await ctx3.close();
    }
  });
} catch (e) {
  failed++;
  console.log(`FAIL unexpected: ${e && e.stack ? e.stack : e}`);
} finally {
  await browser.close();
  clearTimeout(guard);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
