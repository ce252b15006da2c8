// The remote desktop's picture in the program (a timed run, not a test): the
// test build watches the tests' remote side sending numbered 1280×720 frames
// at 30 fps through the native peer. It prints beside the goals the pictures
// shown per second (and drawn into the canvas), the added delay from the
// remote side's payloader to the canvas draw (median and 95th percentile),
// the median time spent at each stage on the way (the network and the shell's
// peer, waiting for the page's read and the bridge, decoding, drawing) and the
// processor time of the program with its web processes while watching.
//   cd frontend && npx vitest run --config ../bench/remote_view/vitest.config.mjs
// (inside an X display and a session bus, with the test build and
// kavro_test_peer built in build/, and port 18000 free).
import { readFileSync, readdirSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { expect, test } from "vitest";
import { type Program, startServiceOnFixedPort, waitFor, withProgram } from "../../tests/journeys/program";
import { DIALOG, openRemote, RemotePeer } from "../../tests/journeys/remote-peer";

const WATCH_MS = 15_000;
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat
const HEADER = 24; // bytes before each access unit of a read (desktop/include/kavro_desktop/peer.h)
// The goals the figures are printed beside.
const GOAL_FPS = 30;
const GOAL_MEDIAN_MS = 50;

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

/** Processor seconds used so far by each of the processes, by process name. */
function cpuSeconds(pids: number[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(name, (out.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) / TICKS);
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

const total = (m: Map<string, number>) => [...m.values()].reduce((a, b) => a + b, 0);

// Records, on the page's wall clock, when each picture passed each stage of
// the page: the read answer that brought it (with the time the shell's peer
// took it off the network, from the unit's header), its hand-over to the
// decoder, the decoder's output reaching the canvas (the draw's start) and
// the draw's end. Stages are keyed by the picture's timestamp. The frame
// number of one picture is read from the luma of its number blocks in a copy
// of the decoded frame; the others follow from their timestamps, 1/30 s
// apart (reading each picture back would stall the drawing it measures).
const RECORD_STAGES = `
const now = () => performance.timeOrigin + performance.now();
window.__stages = { arrived: new Map(), received: new Map(), decode: new Map(), output: new Map() };
window.__draws = [];
window.__reads = [];
window.__anchor = null;
// Set to null to read the number of the next picture drawn as well.
window.__check = false;
// Display updates that brought a picture not shown before: a picture drawn
// over by the next one before the page was painted was never seen.
window.__shown = 0;
let seen = 0;
const frame = () => {
  if (window.__draws.length !== seen) window.__shown++;
  seen = window.__draws.length;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
const arrayBuffer = Response.prototype.arrayBuffer;
Response.prototype.arrayBuffer = function () {
  const read = this.url.startsWith("ipc:") && (this.headers.get("content-type") || "").startsWith("application/octet-stream");
  return arrayBuffer.call(this).then((buffer) => {
    if (!read) return buffer;
    const t = now();
    const view = new DataView(buffer);
    let units = 0;
    for (let at = 0; at + ${HEADER} <= buffer.byteLength; units++) {
      const size = view.getUint32(at, true);
      const ts = Number(view.getBigUint64(at + 8, true));
      window.__stages.arrived.set(ts, Number(view.getBigUint64(at + 16, true)) / 1000);
      window.__stages.received.set(ts, t);
      at += ${HEADER} + size;
    }
    window.__reads.push(units);
    return buffer;
  });
};
const decode = VideoDecoder.prototype.decode;
VideoDecoder.prototype.decode = function (chunk) {
  window.__stages.decode.set(chunk.timestamp, now());
  return decode.call(this, chunk);
};
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (...args) {
  const isFrame = typeof VideoFrame !== "undefined" && args[0] instanceof VideoFrame;
  if (isFrame) window.__stages.output.set(args[0].timestamp, now());
  const out = draw.apply(this, args);
  if (isFrame) {
    const ts = args[0].timestamp;
    window.__draws.push([now(), ts]);
    const which = window.__anchor === null ? "__anchor" : window.__check === null ? "__check" : "";
    if (which) {
      window[which] = false;
      const frame = args[0].clone();
      const rect = { x: 0, y: 0, width: 12 * 32, height: 32 };
      const bytes = new Uint8Array(frame.allocationSize({ rect }));
      // The decoder hands out planar YUV (the first plane is the luma) or
      // packed RGB (four bytes a pixel; black and white blocks are dark or
      // bright in every channel).
      const step = /^(RGB|BGR)/.test(frame.format || "") ? 4 : 1;
      frame.copyTo(bytes, { rect }).then((layout) => {
        let n = 0;
        for (let bit = 0; bit < 12; bit++) if (bytes[layout[0].offset + 16 * layout[0].stride + (bit * 32 + 16) * step] > 128) n |= 1 << bit;
        window[which] = [n, ts];
      }).finally(() => frame.close());
    }
  }
  return out;
};`;

const gap = (from: number | undefined, to: number | undefined) => (from === undefined || to === undefined ? undefined : to - from);
const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
const median = (values: number[]) => percentile([...values].sort((a, b) => a - b), 50);
const ms = (v: number | undefined) => (v === undefined ? "–" : `${v.toFixed(1)} ms`);

test("remote view at 1280×720 30 fps", async () => {
  const service = await startServiceOnFixedPort();
  const peer = new RemotePeer(true);
  service.state.desktopAnswer = async (sdp: string) => (await peer.request<{ sdp: string }>({ op: "answer", sdp })).sdp;
  try {
    await withProgram("remote view bench", { auth: () => service.state.signIn({ phone: "13800008888" }) }, async (app: Program) => {
      const pid = (await waitFor("the program's process", () => app.pid())) as number;
      await app.element('nav[aria-label="主菜单"]', "the side menu");
      await openRemote(app, () => service.requests.length);
      await app.driver.executeScript(RECORD_STAGES);
      await waitFor("the first picture", () => app.driver.executeScript(`return document.querySelector("${DIALOG} canvas")?.width === 1280;`));
      const [n0, ts0]: [number, number] = await waitFor("a numbered picture", () => app.driver.executeScript("return window.__anchor || null;"));
      const pids = tree(pid);
      const cpu0 = cpuSeconds(pids);
      const start: number = await app.driver.executeScript(
        "window.__draws = []; window.__reads = []; window.__shown = 0; for (const m of Object.values(window.__stages)) m.clear(); return performance.timeOrigin + performance.now();",
      );
      await new Promise((r) => setTimeout(r, WATCH_MS));
      // A second picture's number, read at the end, checks the numbers worked
      // out from the times.
      await app.driver.executeScript("window.__check = null;");
      const [n1, ts1]: [number, number] = await waitFor("a second numbered picture", () => app.driver.executeScript("return window.__check || null;"));
      const drawn: [number, number][] = await app.driver.executeScript("return window.__draws;");
      const stages: Record<string, [number, number][]> = await app.driver.executeScript(
        "return Object.fromEntries(Object.entries(window.__stages).map(([k, m]) => [k, [...m]]));",
      );
      const reads: number[] = await app.driver.executeScript("return window.__reads;");
      const shown: number = await app.driver.executeScript("return window.__shown;");
      const end: number = await app.driver.executeScript("return performance.timeOrigin + performance.now();");
      const cpuNow = cpuSeconds(pids);
      const cpu = total(cpuNow) - total(cpu0);
      const perProcess = [...cpuNow]
        .map(([name, t]) => [name, t - (cpu0.get(name) ?? 0)] as const)
        .filter(([, t]) => t > 0)
        .sort((a, b) => b[1] - a[1]);
      const { frames } = await peer.request<{ frames: [number, number][] }>({ op: "sent" });
      const sent = new Map(frames.map(([n, us]) => [n, us / 1000]));
      // A picture that came without a time of its own is stamped 1 µs after
      // the one before: its number cannot be told, it is left out.
      const numbered = drawn
        .filter(([, ts], i) => i > 0 && ts - drawn[i - 1][1] > 1000)
        .map(([t, ts]) => ({ t, ts, n: (n0 + Math.round((ts - ts0) / (1e6 / 30))) % 4096 }))
        .filter(({ n }) => sent.has(n));
      const delays = numbered.map(({ t, n }) => t - sent.get(n)!).sort((a, b) => a - b);
      // Where the delay builds up: the median time each picture spent
      // between one stage and the next.
      const at = Object.fromEntries(Object.entries(stages).map(([k, v]) => [k, new Map(v)]));
      const path: [string, (p: (typeof numbered)[number]) => number | undefined][] = [
        ["remote payloader → shell's peer (network, jitter buffer, depayloader)", (p) => gap(sent.get(p.n), at.arrived.get(p.ts))],
        ["shell's peer → page (waiting for a read, bridge)", (p) => gap(at.arrived.get(p.ts), at.received.get(p.ts))],
        ["page → decoder", (p) => gap(at.received.get(p.ts), at.decode.get(p.ts))],
        ["decoder → canvas (decoding)", (p) => gap(at.decode.get(p.ts), at.output.get(p.ts))],
        ["canvas draw", (p) => gap(at.output.get(p.ts), p.t)],
      ];
      const seconds = (end - start) / 1000;
      const fps = drawn.length / seconds;
      const reads1 = [...reads].sort((a, b) => a - b);
      console.log(
        [
          `remote view 1280×720 @30 fps, ${seconds.toFixed(1)} s watched (load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors)`,
          `  pictures shown per second: ${(shown / seconds).toFixed(1)} (goal ${GOAL_FPS}); drawn into the canvas: ${fps.toFixed(1)}`,
          delays.length
            ? `  added delay, remote payloader → canvas draw: median ${ms(percentile(delays, 50))} (goal ≤ ${GOAL_MEDIAN_MS} ms), p95 ${ms(percentile(delays, 95))} (${delays.length} pictures)`
            : "  added delay: no picture matched a sent frame",
          `  processor time of the program and its web processes: ${((cpu / seconds) * 100).toFixed(0)} % of one core (${perProcess
            .map(([name, t]) => `${name} ${((t / seconds) * 100).toFixed(0)} %`)
            .join(", ")})`,
          "  median time per stage:",
          ...path.map(([name, f]) => {
            const values = numbered.map(f).filter((v): v is number => v !== undefined);
            return `    ${name}: ${values.length ? ms(median(values)) : "–"}`;
          }),
          `  frame numbers read: ${n0} first, ${n1} at the end, where their times give ${(n0 + Math.round((ts1 - ts0) / (1e6 / 30))) % 4096}`,
          `  reads: ${reads.length} (${(reads.length / seconds).toFixed(1)} per second), pictures per read median ${reads1.length ? percentile(reads1, 50) : 0}, max ${reads1.at(-1) ?? 0}`,
        ].join("\n"),
      );
      expect(drawn.length).toBeGreaterThan(0);
    });
  } finally {
    peer.close();
    await service.close();
  }
}, 240_000);
