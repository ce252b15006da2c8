// Media the local service makes for itself with ffmpeg and espeak-ng: the
// sample clips its flows and its sample render job start from, the library's
// seeded files, and the stand-ins it answers generation calls with. Each file
// is made once, on first use, in a temporary folder that `close()` removes.
// Stand-ins say what they are: the picture and the clip carry the words
// "本地服务替身", the spoken line says it comes from the local service.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const run = (command, args) =>
  new Promise((resolve, reject) => {
    execFile(command, args, { timeout: 120_000 }, (error, _stdout, stderr) => {
      if (error) reject(new Error(`${command}: ${String(stderr).trim() || error.message}`));
      else resolve();
    });
  });

const ffmpeg = (args) => run("ffmpeg", ["-v", "error", "-nostdin", "-y", ...args]);

const FONT = "Noto Sans CJK SC";
/** A drawtext filter writing `text` near the bottom of the picture. */
const label = (text, size = 40) =>
  `drawtext=font='${FONT}':text='${text}':fontsize=${size}:fontcolor=white:box=1:boxcolor=black@0.55:boxborderw=12:x=(w-tw)/2:y=h-th-60`;

const H264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"];

/** The fixed files: name → { mime, width, height, secs, make(file) }. */
const FIXED = {
  "sample-a.mp4": {
    mime: "video/mp4",
    width: 540,
    height: 960,
    secs: 3,
    make: (f) => ffmpeg(["-f", "lavfi", "-i", "gradients=s=540x960:d=3:r=30:c0=0xff7a2e:c1=0xffd166:speed=0.02", ...H264, f]),
  },
  "sample-b.mp4": {
    mime: "video/mp4",
    width: 540,
    height: 960,
    secs: 3,
    make: (f) => ffmpeg(["-f", "lavfi", "-i", "gradients=s=540x960:d=3:r=30:c0=0x2e86ff:c1=0x7fffd4:speed=0.02", ...H264, f]),
  },
  "opening.mp4": {
    mime: "video/mp4",
    width: 540,
    height: 960,
    secs: 4,
    make: (f) =>
      ffmpeg([
        "-f", "lavfi", "-i", "testsrc2=s=540x960:d=4:r=30",
        "-f", "lavfi", "-i", "sine=frequency=523:duration=4",
        "-vf", label("开场镜头"), ...H264, "-c:a", "aac", "-shortest", f,
      ]),
  },
  "logo.png": {
    mime: "image/png",
    width: 512,
    height: 512,
    make: (f) =>
      ffmpeg(["-f", "lavfi", "-i", "color=c=0x4f6ef7:s=512x512", "-frames:v", "1", "-vf", "drawbox=x=128:y=128:w=256:h=256:color=white:t=fill", f]),
  },
  "picture.png": {
    mime: "image/png",
    width: 768,
    height: 768,
    make: (f) => ffmpeg(["-f", "lavfi", "-i", "mandelbrot=s=768x768:end_pts=1", "-frames:v", "1", "-vf", label("本地服务替身图片", 44), f]),
  },
  "picture-b.png": {
    mime: "image/png",
    width: 768,
    height: 768,
    make: (f) =>
      ffmpeg(["-f", "lavfi", "-i", "mandelbrot=s=768x768:end_pts=1", "-frames:v", "1", "-vf", `hue=h=150,${label("本地服务替身图片", 44)}`, f]),
  },
  "clip.mp4": {
    mime: "video/mp4",
    width: 540,
    height: 960,
    secs: 4,
    make: (f) =>
      ffmpeg([
        "-f", "lavfi", "-i", "gradients=s=540x960:d=4:r=30:c0=0x7b2ff7:c1=0x2ef7c4:c2=0xf7d02e:n=3:speed=0.03",
        "-f", "lavfi", "-i", "sine=frequency=330:duration=4",
        "-t", "4", "-vf", label("本地服务替身视频"), ...H264, "-c:a", "aac", "-shortest", f,
      ]),
  },
};

/** One service's media folder, made under `parent` (the system's temporary folder by default). */
export function createMedia(parent = tmpdir()) {
  let dir = null;
  const made = new Map(); // name → Promise<{ file, mime, … }>
  const folder = () => (dir ??= mkdtempSync(path.join(parent, "kavro-fake-media-")));

  function once(name, mime, facts, make) {
    if (!made.has(name)) {
      const file = path.join(folder(), name);
      const job = make(file).then(() => ({ name, file, mime, size: statSync(file).size, ...facts }));
      job.catch(() => made.delete(name)); // a failed making is tried again next time
      made.set(name, job);
    }
    return made.get(name);
  }

  return {
    /** A fixed file by name (see FIXED). */
    fixed(name) {
      const f = FIXED[name];
      if (!f) return Promise.reject(new Error(`no such sample: ${name}`));
      const { make, mime, ...facts } = f;
      return once(name, mime, facts, make);
    },
    /** The stand-in picture of a generated set's `i`-th image (two looks, alternating). */
    picture(i) {
      return this.fixed(i % 2 === 0 ? "picture.png" : "picture-b.png");
    },
    /** A spoken line of `text` (espeak-ng's Mandarin voice), as WAV. */
    speech(text) {
      const line = String(text).trim() || "这是本地服务的替身配音";
      const name = `speech-${createHash("sha256").update(line).digest("hex").slice(0, 16)}.wav`;
      return once(name, "audio/wav", {}, async (f) => {
        await run("espeak-ng", ["-v", "cmn", "-s", "170", "-w", f, line]);
      });
    },
    close() {
      if (dir) rmSync(dir, { recursive: true, force: true });
      dir = null;
      made.clear();
    },
  };
}

export const SAMPLE_NAMES = Object.keys(FIXED);
