// The local service itself: bad requests are answered 400 and the service
// goes on, its request log stays bounded, and a service with a capped heap
// takes many large uploads without running out of memory.
import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { LOG_BODY_LIMIT, LOG_LIMIT, startFakeService } from "../../../tests/fake-service/server.mjs";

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
  });
});

describe("the local service with its heap capped at 256 MB", () => {
  let child: ChildProcess | undefined;
  afterAll(() => {
    child?.kill("SIGTERM");
  });

  it("takes 20 uploads of 32 MB and still answers", async () => {
    child = spawn(process.execPath, ["--max-old-space-size=256", SERVER, "--port", "0", "--quiet"], { stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
    const exited = new Promise<string>((resolve) => child!.on("exit", (code, signal) => resolve(`the service ended (${code ?? signal}): ${stderr.slice(-2000)}`)));
    const base = await new Promise<string>((resolve, reject) => {
      let out = "";
      child!.stdout!.on("data", (d: Buffer) => {
        out += d.toString();
        const m = /listening on (http:\/\/\S+)/.exec(out);
        if (m) resolve(m[1]);
      });
      void exited.then((why) => reject(new Error(why)));
    });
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
  }, 180_000);
});
