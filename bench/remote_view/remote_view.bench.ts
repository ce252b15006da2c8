// The remote desktop's picture in the program (a timed run, not a test): the
// test build watches the tests' remote side sending numbered 1280×720 frames
// at 30 fps through the native peer. It prints beside the goals the pictures
// shown per second (and drawn into the canvas), the added delay from the
// remote side's sending of a picture's packets (at its network sink) to the
// canvas draw (median and 95th percentile),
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

// The UUID of the SEI that carries each numbered frame's number (eight ASCII
// digits after it): desktop/tests/test_peer.h.
const FRAME_UUID = [0x4b, 0x9e, 0x21, 0xd7, 0x6a, 0x35, 0x4f, 0xc8, 0x93, 0x1d, 0xe4, 0x72, 0x58, 0xb6, 0x0f, 0xa1];

// Records, on the page's wall clock, when each picture passed each stage of
// the page: the read answer that brought it (with the time the shell's peer
// took it off the network, from the unit's header), its hand-over to the
// decoder, the decoder's output reaching the canvas (the draw's start) and
// the draw's end. Stages are keyed by the picture's timestamp; its frame
// number is read from the encoded chunk as it goes to the decoder.
const RECORD_STAGES = `
const now = () => performance.timeOrigin + performance.now();
window.__stages = { arrived: new Map(), received: new Map(), decode: new Map(), output: new Map() };
window.__numbers = new Map();
window.__draws = [];
window.__reads = [];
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
const uuid = ${JSON.stringify(FRAME_UUID)};
const numberOf = (bytes) => {
  for (let i = bytes.indexOf(uuid[0]); i >= 0 && i + 24 <= bytes.length; i = bytes.indexOf(uuid[0], i + 1)) {
    if (!uuid.every((b, k) => bytes[i + k] === b)) continue;
    const digits = String.fromCharCode(...bytes.subarray(i + 16, i + 24));
    return /^[0-9]{8}$/.test(digits) ? Number(digits) : undefined;
  }
  return undefined;
};
const decode = VideoDecoder.prototype.decode;
VideoDecoder.prototype.decode = function (chunk) {
  window.__stages.decode.set(chunk.timestamp, now());
  const bytes = new Uint8Array(chunk.byteLength);
  chunk.copyTo(bytes);
  const n = numberOf(bytes);
  if (n !== undefined) window.__numbers.set(chunk.timestamp, n);
  return decode.call(this, chunk);
};
// A picture is drawn either with drawImage into a 2D canvas, or made into an
// ImageBitmap that a bitmap renderer's canvas takes over.
const isFrame = (f) => typeof VideoFrame !== "undefined" && f instanceof VideoFrame;
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (...args) {
  if (isFrame(args[0])) window.__stages.output.set(args[0].timestamp, now());
  const out = draw.apply(this, args);
  if (isFrame(args[0])) window.__draws.push([now(), args[0].timestamp]);
  return out;
};
const bitmaps = new WeakMap();
const makeBitmap = window.createImageBitmap;
window.createImageBitmap = function (source, ...rest) {
  if (!isFrame(source)) return makeBitmap.call(this, source, ...rest);
  const ts = source.timestamp;
  window.__stages.output.set(ts, now());
  return makeBitmap.call(this, source, ...rest).then((bitmap) => {
    bitmaps.set(bitmap, ts);
    return bitmap;
  });
};
if (typeof ImageBitmapRenderingContext !== "undefined") {
  const transfer = ImageBitmapRenderingContext.prototype.transferFromImageBitmap;
  ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (bitmap) {
    const ts = bitmap ? bitmaps.get(bitmap) : undefined;
    const out = transfer.call(this, bitmap);
    if (ts !== undefined) window.__draws.push([now(), ts]);
    return out;
  };
}`;

const gap = (from: number | undefined, to: number | undefined) => (from === undefined || to === undefined ? undefined : to - from);
const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
const median = (values: number[]) => percentile([...values].sort((a, b) => a - b), 50);
const ms = (v: number | undefined) => (v === undefined ? "–" : `${v.toFixed(1)} ms`);

test("remote view at 1280×720 30 fps", async () => {
  const service = await startServiceOnFixedPort();
  const peer = new RemotePeer(["--numbered"]);
  service.state.desktopAnswer = async (sdp: string) => (await peer.request<{ sdp: string }>({ op: "answer", sdp })).sdp;
  try {
    await withProgram("remote view bench", { auth: () => service.state.signIn({ phone: "13800008888" }) }, async (app: Program) => {
      const pid = (await waitFor("the program's process", () => app.pid())) as number;
      await app.element('nav[aria-label="主菜单"]', "the side menu");
      await openRemote(app, () => service.requests.length);
      await app.driver.executeScript(RECORD_STAGES);
      await waitFor("the first picture", () => app.driver.executeScript(`return document.querySelector("${DIALOG} canvas")?.width === 1280;`));
      await waitFor("a numbered picture", () => app.driver.executeScript("return window.__numbers.size > 0;"));
      const pids = tree(pid);
      const cpu0 = cpuSeconds(pids);
      const start: number = await app.driver.executeScript(
        "window.__draws = []; window.__reads = []; window.__shown = 0; for (const m of Object.values(window.__stages)) m.clear(); return performance.timeOrigin + performance.now();",
      );
      await new Promise((r) => setTimeout(r, WATCH_MS));
      const drawn: [number, number][] = await app.driver.executeScript("return window.__draws;");
      const stages: Record<string, [number, number][]> = await app.driver.executeScript(
        "return Object.fromEntries(Object.entries(window.__stages).map(([k, m]) => [k, [...m]]));",
      );
      const numbers = new Map<number, number>(await app.driver.executeScript("return [...window.__numbers];"));
      const reads: number[] = await app.driver.executeScript("return window.__reads;");
      const shown: number = await app.driver.executeScript("return window.__shown;");
      const end: number = await app.driver.executeScript("return performance.timeOrigin + performance.now();");
      const cpuNow = cpuSeconds(pids);
      const cpu = total(cpuNow) - total(cpu0);
      const perProcess = [...cpuNow]
        .map(([name, t]) => [name, t - (cpu0.get(name) ?? 0)] as const)
        .filter(([, t]) => t > 0)
        .sort((a, b) => b[1] - a[1]);
      const { frames } = await peer.request<{ frames: [number, number, number][] }>({ op: "sent" });
      const sent = new Map(frames.map(([n, us]) => [n, us / 1000]));
      const paid = new Map(frames.filter(([, , us]) => us > 0).map(([n, , us]) => [n, us / 1000]));
      // The pictures drawn whose number was found in the stream and whose
      // sending was noted.
      const numbered = drawn
        .map(([t, ts]) => ({ t, ts, n: numbers.get(ts) }))
        .filter((p): p is { t: number; ts: number; n: number } => p.n !== undefined && sent.has(p.n));
      const delays = numbered.map(({ t, n }) => t - sent.get(n)!).sort((a, b) => a - b);
      // Where the delay builds up: the median time each picture spent
      // between one stage and the next.
      const at = Object.fromEntries(Object.entries(stages).map(([k, v]) => [k, new Map(v)]));
      const path: [string, (p: (typeof numbered)[number]) => number | undefined][] = [
        ["(not counted) remote payloader → its network sink, in the test peer's own webrtcbin", (p) => gap(paid.get(p.n), sent.get(p.n))],
        ["remote network sink → shell's peer (network, jitter buffer, depayloader, parser)", (p) => gap(sent.get(p.n), at.arrived.get(p.ts))],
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
            ? `  added delay, remote network sink → canvas draw: median ${ms(percentile(delays, 50))} (goal ≤ ${GOAL_MEDIAN_MS} ms), p95 ${ms(percentile(delays, 95))} (${delays.length} pictures)`
            : "  added delay: no picture matched a sent frame",
          `  processor time of the program and its web processes: ${((cpu / seconds) * 100).toFixed(0)} % of one core (${perProcess
            .map(([name, t]) => `${name} ${((t / seconds) * 100).toFixed(0)} %`)
            .join(", ")})`,
          // On a shared machine the pictures shown vary from run to run, and
          // the processor time with them: per picture, runs compare.
          `  processor time per picture shown: ${shown ? ms((cpu * 1000) / shown) : "–"}`,
          "  median time per stage:",
          ...path.map(([name, f]) => {
            const values = numbered.map(f).filter((v): v is number => v !== undefined);
            return `    ${name}: ${values.length ? ms(median(values)) : "–"}`;
          }),
          `  pictures drawn whose frame number was found in the stream and noted as sent: ${numbered.length} of ${drawn.length}`,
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
