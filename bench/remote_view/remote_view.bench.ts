// The remote desktop's picture in the program (a timed run, not a test): the
// test build watches the tests' remote side sending numbered 1280×720 frames
// at 30 fps through the native peer. It prints the frames drawn per second,
// the added delay from the remote side's payloader to the canvas draw
// (median and 95th percentile) and the processor time of the program with its
// web processes while watching.
//   cd frontend && npx vitest run --config ../bench/remote_view/vitest.config.mjs
// (inside an X display and a session bus, with the test build and
// kavro_test_peer built in build/, and port 18000 free).
import { readFileSync, readdirSync } from "node:fs";
import { expect, test } from "vitest";
import { type Program, startServiceOnFixedPort, waitFor, withProgram } from "../../tests/journeys/program";
import { DIALOG, openRemote, RemotePeer } from "../../tests/journeys/remote-peer";

const WATCH_MS = 15_000;
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

/** The program and every process below it (its web and network processes). */
function tree(root: number): number[] {
  const children = new Map<number, number[]>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch {
      // Gone meanwhile.
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

/** Processor seconds used so far by the processes. */
function cpuSeconds(pids: number[]): number {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // Gone meanwhile.
    }
  }
  return ticks / TICKS;
}

// Records the time each picture was drawn, on the page's wall clock, with
// the picture's timestamp. The frame number of one picture is read from the
// luma of its number blocks in a copy of the decoded frame; the others follow
// from their timestamps, 1/30 s apart (reading each picture back would stall
// the drawing it measures).
const RECORD_DRAWS = `
window.__draws = [];
window.__anchor = null;
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (...args) {
  const out = draw.apply(this, args);
  if (typeof VideoFrame !== "undefined" && args[0] instanceof VideoFrame) {
    const t = performance.timeOrigin + performance.now();
    const ts = args[0].timestamp;
    window.__draws.push([t, ts]);
    if (window.__anchor === null) {
      window.__anchor = false;
      const frame = args[0].clone();
      const rect = { x: 0, y: 0, width: 12 * 32, height: 32 };
      const bytes = new Uint8Array(frame.allocationSize({ rect }));
      frame.copyTo(bytes, { rect }).then((layout) => {
        let n = 0;
        for (let bit = 0; bit < 12; bit++) if (bytes[layout[0].offset + 16 * layout[0].stride + bit * 32 + 16] > 128) n |= 1 << bit;
        window.__anchor = [n, ts];
      }).finally(() => frame.close());
    }
  }
  return out;
};`;

const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

test("remote view at 1280×720 30 fps", async () => {
  const service = await startServiceOnFixedPort();
  const peer = new RemotePeer(true);
  service.state.desktopAnswer = async (sdp: string) => (await peer.request<{ sdp: string }>({ op: "answer", sdp })).sdp;
  try {
    await withProgram("remote view bench", { auth: () => service.state.signIn({ phone: "13800008888" }) }, async (app: Program) => {
      const pid = (await waitFor("the program's process", () => app.pid())) as number;
      await app.element('nav[aria-label="主菜单"]', "the side menu");
      await openRemote(app, () => service.requests.length);
      await app.driver.executeScript(RECORD_DRAWS);
      await waitFor("the first picture", () => app.driver.executeScript(`return document.querySelector("${DIALOG} canvas")?.width === 1280;`));
      const [n0, ts0]: [number, number] = await waitFor("a numbered picture", () => app.driver.executeScript("return window.__anchor || null;"));
      const pids = tree(pid);
      const cpu0 = cpuSeconds(pids);
      const start: number = await app.driver.executeScript("window.__draws = []; return performance.timeOrigin + performance.now();");
      await new Promise((r) => setTimeout(r, WATCH_MS));
      const drawn: [number, number][] = await app.driver.executeScript("return window.__draws;");
      const end: number = await app.driver.executeScript("return performance.timeOrigin + performance.now();");
      const cpu = cpuSeconds(pids) - cpu0;
      const { frames } = await peer.request<{ frames: [number, number][] }>({ op: "sent" });
      const sent = new Map(frames.map(([n, us]) => [n, us / 1000]));
      // A picture that came without a time of its own is stamped 1 µs after
      // the one before: its number cannot be told, it is left out.
      const delays = drawn
        .filter(([, ts], i) => i > 0 && ts - drawn[i - 1][1] > 1000)
        .map(([t, ts]) => [t, (n0 + Math.round((ts - ts0) / (1e6 / 30))) % 4096] as const)
        .filter(([, n]) => sent.has(n))
        .map(([t, n]) => t - sent.get(n)!)
        .sort((a, b) => a - b);
      const seconds = (end - start) / 1000;
      console.log(
        [
          `remote view 1280×720 @30 fps, ${seconds.toFixed(1)} s watched`,
          `  pictures drawn per second: ${(drawn.length / seconds).toFixed(1)}`,
          `  processor time of the program and its web processes: ${((cpu / seconds) * 100).toFixed(0)} % of one core`,
          delays.length
            ? `  added delay, remote payloader → canvas draw: median ${percentile(delays, 50).toFixed(1)} ms, p95 ${percentile(delays, 95).toFixed(1)} ms (${delays.length} pictures)`
            : "  added delay: no picture matched a sent frame",
        ].join("\n"),
      );
      expect(drawn.length).toBeGreaterThan(0);
    });
  } finally {
    peer.close();
    await service.close();
  }
}, 240_000);
