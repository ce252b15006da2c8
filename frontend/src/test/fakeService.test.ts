// The local service itself: bad requests are answered 400 and the service
// goes on, its request log stays bounded, a service with a capped heap takes
// many large uploads without running out of memory and serves what it stored
// back as it came, and its records of runs, tasks and notifications agree
// with what really runs.
import { spawn, type ChildProcess } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { LOG_BODY_LIMIT, LOG_BYTES_LIMIT, LOG_LIMIT, NO_OAUTH_NOTE, startFakeService } from "../../../tests/fake-service/server.mjs";

type Service = Awaited<ReturnType<typeof startFakeService>>;
type Logged = { method: string; path: string; search: string; body: string; json: unknown; bytes: number; truncated: boolean; sha256?: string };

const SERVER = fileURLToPath(new URL("../../../tests/fake-service/server.mjs", import.meta.url));

/** A body of `n` bytes that is not JSON (its first byte is 3). */
const pattern = (n: number) => {
  const bytes = Buffer.alloc(n);
  for (let i = 0; i < n; i++) bytes[i] = (i * 7 + 3) & 255;
  return bytes;
};

async function signIn(base: string): Promise<string> {
  const res = await fetch(`${base}/__fake/sign-in`, { method: "POST", body: "{}" });
  expect(res.status).toBe(200);
  return ((await res.json()) as { access_token: string }).access_token;
}

async function logged(base: string): Promise<Logged[]> {
  const res = await fetch(`${base}/__fake/requests`);
  expect(res.status).toBe(200);
  return (await res.json()) as Logged[];
}

describe("the local service in process", () => {
  let service: Service;
  beforeAll(async () => {
    service = await startFakeService({ port: 0 });
  });
  afterAll(async () => {
    await service?.close();
  });

  it("answers bad requests 400 with { error, code } and goes on", async () => {
    const deep = "[".repeat(3000) + "]".repeat(3000);
    const deeper = '{"a":'.repeat(100_000) + "1" + "}".repeat(100_000);
    const cases: { name: string; method: string; path: string; body?: string }[] = [
      { name: "a file path with malformed percent-encoding", method: "GET", path: "/files/%ZZ" },
      { name: "a page path with malformed percent-encoding", method: "GET", path: "/assets/%E4%B8" },
      { name: "an upload key with malformed percent-encoding", method: "PUT", path: "/upload/render/job_1/%", body: "x" },
      { name: "JSON nested 3,000 deep", method: "POST", path: "/api/templates", body: deep },
      { name: "JSON nested 100,000 deep", method: "PATCH", path: "/api/projects/prj_demo", body: deeper },
      { name: "JSON nested 3,000 deep to a control path", method: "POST", path: "/__fake/sign-in", body: deep },
      { name: "a script of null", method: "POST", path: "/__fake/script", body: "null" },
      { name: "a script without a path", method: "POST", path: "/__fake/script", body: '{"method":"GET"}' },
      { name: "a sign-in with a numeric phone", method: "POST", path: "/__fake/sign-in", body: '{"phone":138}' },
    ];
    const token = await signIn(service.url);
    for (const c of cases) {
      const res = await fetch(`${service.url}${c.path}`, {
        method: c.method,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: c.body,
      });
      const answer = (await res.json()) as { error?: unknown; code?: unknown };
      expect({ name: c.name, status: res.status, error: typeof answer.error, code: answer.code }).toEqual({ name: c.name, status: 400, error: "string", code: "bad_request" });
    }

    // The log is still sent back whole, the deep requests in it without their JSON.
    const seen = await logged(service.url);
    expect(seen.map((r) => `${r.method} ${r.path}`)).toEqual(cases.filter((c) => !c.path.startsWith("/__fake/")).map((c) => `${c.method} ${c.path}`));
    const kept = seen.find((r) => r.method === "POST")!;
    expect({ hasJson: "json" in kept, bytes: kept.bytes, truncated: kept.truncated, whole: kept.body === deep }).toEqual({ hasJson: false, bytes: deep.length, truncated: false, whole: true });
    // Good requests are answered as before.
    const scripted = await fetch(`${service.url}/__fake/script`, { method: "POST", body: JSON.stringify({ method: "GET", path: "/api/ping", reply: { pong: 1 } }) });
    expect(scripted.status).toBe(204);
    expect(await (await fetch(`${service.url}/api/ping`)).json()).toEqual({ pong: 1 });
    const made = await fetch(`${service.url}/api/templates`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ definition: { name: "x" } }) });
    expect(made.status).toBe(200);
  });

  it("keeps the latest requests with their bodies cut to a size, and the handler gets the whole body", async () => {
    service.reset();
    const extra = 10;
    for (let i = 0; i < LOG_LIMIT + extra; i++) await (await fetch(`${service.url}/api/nowhere?i=${i}`, { method: "POST", body: `{"i":${i}}` })).text();
    // An upload whose route checks the sha256 of all its bytes.
    const upload = pattern(LOG_BODY_LIMIT * 3 + 5);
    const digest = createHash("sha256").update(upload).digest("hex");
    const token = await signIn(service.url);
    const put = await fetch(`${service.url}/api/template-files?sha256=${digest}&name=a.bin`, { method: "PUT", headers: { Authorization: `Bearer ${token}` }, body: upload });
    expect(put.status).toBe(200);

    expect(service.requests).toHaveLength(LOG_LIMIT);
    expect(service.requests[0]).toMatchObject({ search: `?i=${extra + 1}`, json: { i: extra + 1 }, truncated: false });
    const last = service.requests[LOG_LIMIT - 1];
    expect({ bytes: last.bytes, truncated: last.truncated, sha256: last.sha256, json: last.json, kept: last.body.length <= LOG_BODY_LIMIT }).toEqual({
      bytes: upload.length,
      truncated: true,
      sha256: digest,
      json: undefined,
      kept: true,
    });
    expect((await logged(service.url)).length).toBe(LOG_LIMIT);
  }, 120_000);
});

describe("the local service's flow files", () => {
  let service: Service;
  beforeAll(async () => {
    service = await startFakeService({ port: 0 });
  });
  afterAll(async () => {
    await service?.close();
  });

  it("answers a flow file's PUT with the file record the program reads, and serves the file back", async () => {
    const auth = { Authorization: `Bearer ${service.state.signIn().access_token}` };
    const small = Buffer.from("一段本地文字\n");
    const large = pattern(3 << 20); // written to the store as it arrives
    const sum = (b: Buffer) => createHash("sha256").update(b).digest("hex");
    const put = async (digest: string, name: string, body?: Buffer) => {
      const res = await fetch(`${service.url}/api/template-files?sha256=${digest}&name=${encodeURIComponent(name)}`, {
        method: "PUT",
        headers: { ...auth, "Content-Type": body ? "application/octet-stream" : "text/plain" },
        body: body && new Uint8Array(body),
      });
      return { status: res.status, body: (await res.json()) as { file?: { id: string; name?: string }; error?: string } };
    };
    // The program first asks without a body (a file the service already has), then sends it.
    const cases = [
      { name: "an unknown file asked for without its bytes", digest: sum(small), body: undefined, status: 404, error: "文件不存在" },
      { name: "a small file", digest: sum(small), body: small, status: 200, file: "说明.txt" },
      { name: "a large file", digest: sum(large), body: large, status: 200, file: "片段.mp4" },
      { name: "bytes that are not the named ones", digest: sum(small), body: large, status: 400, error: "文件内容和 sha256 对不上" },
      { name: "a malformed sha256", digest: "abc", body: small, status: 400, error: "sha256 格式不对" },
    ];
    const ids = new Map<string, string>();
    for (const c of cases) {
      const got = await put(c.digest, c.file ?? "x.bin", c.body);
      expect({ name: c.name, status: got.status, error: got.body.error, fileName: got.body.file?.name, hasId: typeof got.body.file?.id === "string" }).toEqual({
        name: c.name,
        status: c.status,
        error: c.error,
        fileName: c.file,
        hasId: c.status === 200,
      });
      if (c.status === 200) ids.set(c.digest, got.body.file!.id);
    }
    // A file it has is answered by its sha256 alone, with the same id.
    const again = await put(sum(large), "片段.mp4");
    expect(again).toEqual({ status: 200, body: { file: { id: ids.get(sum(large)) } } });
    // What it stored is what was sent.
    for (const b of [small, large]) {
      const back = await fetch(`${service.url}/files/${ids.get(sum(b))}`);
      expect(Buffer.from(await back.arrayBuffer()).equals(b)).toBe(true);
    }
  });

  it("sends a handler's record as the body even where its keys are those of a reply", async () => {
    const records = [{ file: { id: "tf_1", name: "a.png" } }, { status: "queued" }, { body: "x", status: "done" }, { headers: "none" }];
    for (const [i, record] of records.entries()) {
      service.script("GET", `/api/record/${i}`, () => record);
      const res = await fetch(`${service.url}/api/record/${i}`);
      expect({ status: res.status, body: await res.json() }).toEqual({ status: 200, body: record });
    }
  });
});

/** Sends `total` bytes of `pattern` in 1 MiB pieces without holding them, as a PUT; answers the status and JSON answer. */
function putStreamed(url: string, headers: Record<string, string>, total: number): Promise<{ status: number; body: unknown }> {
  const piece = pattern(1 << 20);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: "PUT", headers: { ...headers, "Content-Type": "video/mp4", "Content-Length": String(total) } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d: string) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, body: JSON.parse(text) }));
    });
    req.on("error", reject);
    let sent = 0;
    const more = () => {
      while (sent < total) {
        const n = Math.min(piece.length, total - sent);
        sent += n;
        if (!req.write(n === piece.length ? piece : piece.subarray(0, n))) return void req.once("drain", more);
      }
      req.end();
    };
    more();
  });
}

/** The sha256 of `total` bytes of what putStreamed sends. */
function streamedSum(total: number): string {
  const piece = pattern(1 << 20);
  const hash = createHash("sha256");
  for (let sent = 0; sent < total; sent += piece.length) hash.update(piece.subarray(0, Math.min(piece.length, total - sent)));
  return hash.digest("hex");
}

describe("the local service run on its own", () => {
  let child: ChildProcess | undefined;
  afterAll(() => {
    child?.kill("SIGTERM");
  });

  it("offers no 抖音 or 微信 sign-in, says why, and keeps it so after a reset; a test's service in process still offers both", async () => {
    const started = await startCapped([]);
    child = started.child;
    const config = async (base: string) => (await fetch(`${base}/api/auth/oauth-config`)).json();
    expect(await config(started.base)).toEqual({});
    expect((await fetch(`${started.base}/__fake/reset`, { method: "POST" })).status).toBe(204);
    expect(await config(started.base)).toEqual({});
    await expect.poll(started.printed).toContain(NO_OAUTH_NOTE);
    // The phone sign-in it does offer completes.
    const sent = await fetch(`${started.base}/api/auth/send-code`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ phone: "13800001234" }) });
    expect(sent.status).toBeLessThan(300);
    const login = await fetch(`${started.base}/api/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ phone: "13800001234", code: "1234" }) });
    expect({ status: login.status, token: typeof ((await login.json()) as { access_token?: unknown }).access_token }).toEqual({ status: 200, token: "string" });

    const inProcess = await startFakeService({ port: 0 });
    try {
      expect(Object.keys(await config(inProcess.url)).sort()).toEqual(["douyin", "wechat"]);
    } finally {
      await inProcess.close();
    }
  });
});

describe("the local service taking one upload larger than its memory", () => {
  let child: ChildProcess | undefined;
  afterAll(() => {
    child?.kill("SIGTERM");
  });

  it("writes it to its store as it arrives: a 384 MB flow file is stored whole while the service's peak memory grows by less than 64 MB", async () => {
    const started = await startCapped([]);
    child = started.child;
    const { base, exited } = started;
    const auth = { Authorization: `Bearer ${await signIn(base)}` };
    const before = peakResidentBytes(child.pid!);
    const total = 384 << 20;
    const digest = streamedSum(total);
    const answer = await Promise.race([putStreamed(`${base}/api/template-files?sha256=${digest}&name=long.mp4`, auth, total), exited.then((why) => Promise.reject(new Error(why)))]);
    // The service checked the sha256 of everything it wrote: the whole film arrived.
    expect(answer).toMatchObject({ status: 200, body: { file: { name: "long.mp4" } } });
    expect(peakResidentBytes(child.pid!) - before).toBeLessThan(64 << 20);
  }, 300_000);
});

describe("the local service with its heap capped at 256 MB", () => {
  let child: ChildProcess | undefined;
  afterAll(() => {
    child?.kill("SIGTERM");
  });

  it("takes 20 uploads of 32 MB and still answers", async () => {
    const started = await startCapped([]);
    child = started.child;
    const { base, exited } = started;
    const token = await signIn(base);
    const body = pattern(32 << 20);
    const sizes: number[] = [];
    for (let i = 0; i < 20; i++) {
      // Uploads to the library and to an address without a route (answered 404) alike.
      const target = i % 2 === 0 ? `/api/assets/upload?filename=f${i}.bin&kind=file` : `/api/nowhere/${i}`;
      const res = await Promise.race([fetch(`${base}${target}`, { method: "PUT", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/octet-stream" }, body }), exited.then((why) => Promise.reject(new Error(why)))]);
      if (res.ok) sizes.push(((await res.json()) as { size: number }).size);
      else expect(res.status).toBe(404);
    }
    expect(sizes).toEqual(Array(10).fill(32 << 20));

    const seen = await logged(base);
    expect(seen.map((r) => ({ bytes: r.bytes, truncated: r.truncated, small: r.body.length <= LOG_BODY_LIMIT }))).toEqual(
      Array(20).fill({ bytes: 32 << 20, truncated: true, small: true }),
    );
    const usage = await fetch(`${base}/api/assets/usage`, { headers: { Authorization: `Bearer ${token}` } });
    expect(usage.status).toBe(200);
    expect(child.exitCode).toBeNull();
  }, 300_000);
});

/** Starts the service as a child process with its heap capped at 256 MB; answers its address, what it printed so far and the reason it ended, once it does. */
async function startCapped(args: string[]): Promise<{ child: ChildProcess; base: string; exited: Promise<string>; printed: () => string }> {
  const child = spawn(process.execPath, ["--max-old-space-size=256", SERVER, "--port", "0", "--quiet", ...args], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
  const exited = new Promise<string>((resolve) => child.on("exit", (code, signal) => resolve(`the service ended (${code ?? signal}): ${stderr.slice(-2000)}`)));
  let out = "";
  const base = await new Promise<string>((resolve, reject) => {
    child.stdout!.on("data", (d: Buffer) => {
      out += d.toString();
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    void exited.then((why) => reject(new Error(why)));
  });
  return { child, base, exited, printed: () => out };
}

/** The resident memory of a process, in bytes. */
const residentBytes = (pid: number) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))![1]) * 1024;
/** The most resident memory a process has had, in bytes. */
const peakResidentBytes = (pid: number) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))![1]) * 1024;

/** Starts a run of the cut-and-frame sample for device "d1" and claims it; answers its id. */
async function claimedRun(base: string, auth: Record<string, string>): Promise<string> {
  const json = { ...auth, "Content-Type": "application/json" };
  const made = await fetch(`${base}/api/templates/tpl_cut/runs`, { method: "POST", headers: json, body: JSON.stringify({ inputs: {}, device_id: "d1" }) });
  expect(made.status).toBe(201);
  const { run } = (await made.json()) as { run: { id: string } };
  const claim = await fetch(`${base}/api/template-runs/claim`, { method: "POST", headers: json, body: JSON.stringify({ device_id: "d1" }) });
  expect(claim.status).toBe(200);
  await claim.body?.cancel();
  return run.id;
}

describe("the local service with its heap capped at 256 MB, storing on disk", () => {
  let child: ChildProcess | undefined;
  const storeDir = mkdtempSync(path.join(tmpdir(), "kavro-store-test-"));
  afterAll(() => {
    child?.kill("SIGKILL");
    rmSync(storeDir, { recursive: true, force: true });
  });

  it("keeps more films and logged JSON than its heap holds, serves stored bodies back byte for byte, and removes them when stopped", async () => {
    const started = await startCapped(["--store-dir", storeDir]);
    child = started.child;
    const { base, exited } = started;
    const alive = <T,>(p: Promise<T>) => Promise.race([p, exited.then((why) => Promise.reject(new Error(why)))]);
    const auth = { Authorization: `Bearer ${await signIn(base)}` };
    const run = await claimedRun(base, auth);

    // 16 films of 32 MB as a run's results: twice the heap, on disk and not in memory.
    const film = pattern(32 << 20);
    const filmSum = createHash("sha256").update(film).digest("hex");
    const urls: string[] = [];
    for (let i = 0; i < 16; i++) {
      const res = await alive(fetch(`${base}/api/template-runs/${run}/outputs?key=film&name=f${i}.mp4`, { method: "PUT", headers: { ...auth, "Content-Type": "video/mp4" }, body: film }));
      expect(res.status).toBe(200);
      urls.push(new URL(((await res.json()) as { asset: { url: string } }).asset.url, base).href);
    }
    expect(residentBytes(child.pid!)).toBeLessThan(320 << 20);

    // 400 JSON bodies of 64 KiB of empty objects (each about 1.5 MB once parsed), logged and read back.
    const objects = "[" + "{},".repeat((LOG_BODY_LIMIT - 2) / 3 - 1) + "{}]";
    for (let i = 0; i < 400; i++) {
      const res = await alive(fetch(`${base}/api/nowhere/${i}`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: objects }));
      expect(res.status).toBe(404);
      await res.body?.cancel();
    }
    const seen = await alive(logged(base));
    const kept = seen.filter((r) => r.path.startsWith("/api/nowhere/"));
    expect(kept.length).toBeLessThanOrEqual(LOG_BYTES_LIMIT / objects.length);
    expect(kept.at(-1)).toMatchObject({ path: "/api/nowhere/399", bytes: objects.length, truncated: false });
    expect((kept.at(-1)!.json as unknown[]).length).toBe((objects.length - 1) / 3);

    // Uploads whose first bytes could start JSON are stored as they came, and served back so.
    const flac = Buffer.concat([Buffer.from("fLaC\0\0\0\x22"), randomBytes(6 << 20)]);
    const brace = Buffer.concat([Buffer.from("{\x00\xff"), randomBytes(3 << 20)]);
    const notes = Buffer.from("notes " + "[".repeat(5000) + " and " + "{".repeat(5000));
    const cases = [
      { name: "a FLAC to the library", target: "/api/assets/upload?title=song&filename=song.flac&kind=file", type: "audio/flac", body: flac },
      { name: "a binary body starting with { to the library", target: "/api/assets/upload?title=b&filename=b.bin&kind=file", type: "application/octet-stream", body: brace },
      { name: "notes full of brackets to the library", target: "/api/assets/upload?title=n&filename=notes.txt&kind=file", type: "text/plain", body: notes },
      { name: "a binary body starting with { as a run's result", target: `/api/template-runs/${run}/outputs?key=raw&name=b.bin`, type: "application/octet-stream", body: brace },
    ];
    for (const c of cases) {
      const res = await alive(fetch(`${base}${c.target}`, { method: "PUT", headers: { ...auth, "Content-Type": c.type }, body: c.body }));
      const answer = (await res.json()) as { url?: string; asset?: { url: string }; error?: string };
      expect({ name: c.name, status: res.status, error: answer.error }).toEqual({ name: c.name, status: 200, error: undefined });
      const back = await alive(fetch(new URL(answer.url ?? answer.asset!.url, base)));
      expect({ name: c.name, type: back.headers.get("content-type"), same: Buffer.from(await back.arrayBuffer()).equals(c.body) }).toEqual({ name: c.name, type: c.type, same: true });
    }
    // A stored film, whole and by a byte range.
    const whole = await alive(fetch(urls[15]));
    expect(createHash("sha256").update(Buffer.from(await whole.arrayBuffer())).digest("hex")).toBe(filmSum);
    const part = await alive(fetch(urls[3], { headers: { Range: "bytes=1000-1999" } }));
    expect({ status: part.status, same: Buffer.from(await part.arrayBuffer()).equals(film.subarray(1000, 2000)) }).toEqual({ status: 206, same: true });
    expect(child.exitCode).toBeNull();

    // Stopped, it leaves nothing behind.
    const stored = readdirSync(storeDir);
    expect(stored.some((name) => name.startsWith("kavro-fake-store-"))).toBe(true);
    child.kill("SIGTERM");
    await exited;
    expect(readdirSync(storeDir)).toEqual([]);
  }, 300_000);
});

describe("the local service's records follow what really runs", () => {
  let service: Service;
  let auth: Record<string, string>;
  const get = async <T,>(p: string) => {
    const res = await fetch(`${service.url}${p}`, { headers: auth });
    expect(res.status).toBe(200);
    return (await res.json()) as T;
  };
  const post = async <T,>(p: string, body?: unknown) => {
    const res = await fetch(`${service.url}${p}`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
    expect(res.status).toBeLessThan(300);
    return (await res.json()) as T;
  };
  type Job = { id: string; status: string };
  const live = async () => (await get<{ jobs: Job[] }>("/api/generations?limit=50")).jobs.filter((j) => ["running", "queued", "rendering"].includes(j.status));
  beforeAll(async () => {
    service = await startFakeService({ port: 0 });
    auth = { Authorization: `Bearer ${service.state.signIn().access_token}` };
  });
  afterAll(async () => {
    await service?.close();
  });

  it("counts a generation only while it runs: the sample film until it is rendered, a run's generation until it is done", async () => {
    expect((await live()).map((j) => j.status)).toEqual(["queued"]);
    // A computer takes the sample film, uploads it and reports it done.
    const job = await post<{ id: string; spec: { output: { put_url: string } } }>("/api/render/claim", { device_id: "d1", encoders: [] });
    expect((await live()).map((j) => j.status)).toEqual(["rendering"]);
    const film = pattern(300_000);
    expect((await fetch(job.spec.output.put_url, { method: "PUT", headers: { "Content-Type": "video/mp4" }, body: film })).status).toBe(200);
    await post(`/api/render/${job.id}/done`, { duration_ms: 5000, width: 540, height: 960 });
    expect(await live()).toEqual([]);
    // The film is kept on disk and read when asked for.
    const record = service.flows.jobs.get(job.id) as { film: Buffer; asset_id: string };
    expect(record.film.equals(film)).toBe(true);

    // A run's generation is live until its result is made, and nothing is left live once the run has finished.
    const run = await claimedRun(service.url, auth);
    const { call } = await post<{ call: { id: string } }>("/api/template-calls", { run_id: run, node: "post", kind: "post", key: "k1", params: {}, inputs: {} });
    await expect.poll(async () => (await get<{ call: Job }>(`/api/template-calls/${call.id}`)).call.status).toBe("done");
    await post(`/api/template-runs/${run}/finish`, { status: "done", outputs: {} });
    expect(await live()).toEqual([]);
  });

  it("a task's session has no live sub-tasks or generations once its work has ended", async () => {
    const session = (await get<{ session: { id: string } }>("/api/projects/prj_demo/session")).session.id;
    const tasks = (await get<{ tasks: Job[] }>(`/api/tasks?session_id=${session}`)).tasks;
    expect(tasks.length).toBeGreaterThan(0);
    for (const t of tasks) expect(["succeeded", "failed", "cancelled"]).toContain((await get<Job>(`/api/tasks/${t.id}`)).status);
    expect(await get(`/api/tasks?session_id=${session}&live=true`)).toEqual({ tasks: [] });
    expect(await get(`/api/generations?session_id=${session}`)).toEqual({ jobs: [] });
    // A new task: its turn is answered and nothing is left running.
    const project = await post<{ id: string }>("/api/projects", { name: "新任务", description: "" });
    const fresh = `ses_${project.id}`;
    expect(await get(`/api/tasks?session_id=${fresh}&live=true`)).toEqual({ tasks: [] });
    expect(await get(`/api/generations?session_id=${fresh}`)).toEqual({ jobs: [] });
  });

  it("the unread count is the number of unread notifications in the list, after each change", async () => {
    type List = { items: { id: string; read_at: string | null }[]; unread: number };
    const agree = async () => {
      const all = await get<List>("/api/notifications");
      const unreadOnly = await get<List>("/api/notifications?unread=true");
      const { unread } = await get<{ unread: number }>("/api/notifications/unread-count");
      const count = all.items.filter((n) => !n.read_at).length;
      expect({ count: unread, list: all.unread, unreadList: unreadOnly.items.length }).toEqual({ count, list: count, unreadList: count });
      return { all: all.items, unread };
    };
    const first = await agree();
    expect(first.unread).toBeGreaterThan(0);
    expect((await post<{ unread: number }>(`/api/notifications/${first.all[0].id}/read`)).unread).toBe(first.unread - 1);
    expect((await agree()).unread).toBe(first.unread - 1);
    await post("/api/notifications/read-all");
    expect((await agree()).unread).toBe(0);
  });
});
