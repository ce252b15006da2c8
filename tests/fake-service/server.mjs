#!/usr/bin/env node
// A fake of the hosted service for the front end's tests and for local runs:
// a plain HTTP server on 127.0.0.1 that answers the service API with plausible
// records, can be scripted by a test (status, body, delay, event streams, raw
// chunks, dropped connections), records the requests it saw (the latest
// ones, bodies cut to a size), and serves the built front end for browser mode.
//
//   node tests/fake-service/server.mjs [--port 18000] [--dist frontend/dist] [--store-dir DIR] [--oauth]
//
// What it stores (uploads, results, films) is kept on disk in a temporary
// folder under --store-dir (the system's temporary folder by default),
// removed when it stops.
//
// A reply is { status = 200, headers, body, file, delayMs, events, chunks, hang, cut, destroy }:
//   body     object (sent as JSON), string or bytes; absent → empty body
//   file     { path, start, end } a stored file (or a byte range of it), streamed
//   events   [{ event, data, id, delayMs }] sent as server-sent events
//   chunks   [{ text | bytes | base64, delayMs }] raw body pieces, each written alone
//   hang     keep the response open after the events/chunks until the server closes
//   cut      break the connection after the events/chunks
//   destroy  drop the connection without an answer (a network failure)
import { createHash, randomUUID } from "node:crypto";
import { createReadStream, existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { agentRoutes } from "./agent-routes.mjs";
import { apiRoutes } from "./api-routes.mjs";
import { knowledgeRoutes } from "./knowledge-routes.mjs";
import { createMedia } from "./media.mjs";
import { panelRoutes } from "./panel-routes.mjs";
import { badRequest, defaultRoutes } from "./routes.mjs";
import { createStore } from "./store.mjs";

export const DEFAULT_PORT = 18000;

/**
 * The request log keeps the latest `LOG_LIMIT` requests, each with at most
 * `LOG_BODY_LIMIT` bytes of its body, and at most `LOG_BYTES_LIMIT` bytes of
 * bodies in all (older requests are dropped first): a service left running
 * for days and fed gigabytes of uploads must not grow without end. Bodies are
 * kept as bytes; their text and JSON are made each time the log is read.
 */
export const LOG_LIMIT = 500;
export const LOG_BODY_LIMIT = 64 * 1024;
export const LOG_BYTES_LIMIT = 8 * 1024 * 1024;
/** Request bodies nested deeper than this are refused: their records could not be sent back as JSON. */
export const JSON_DEPTH_LIMIT = 512;

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".webp": "image/webp",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
};

/** What `answer` gives for a request it has answered itself. */
const SENT = Symbol("sent");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The sign-in settings a test may change; `reset()` restores them. Without
 * `oauth` no outside sign-in platform is configured, so the sign-in page
 * offers none.
 */
function signInSettings(oauth) {
  return {
    /** The captcha configuration the service answers, and the mode of its SDK stand-in. */
    captcha: { enabled: false, scene_id: "", region: "cn", prefix: "", stub: "verify" },
    /** Client ids of the outside sign-in platforms. */
    oauthClients: oauth ? { douyin: "dy_client_demo", wechat: "wx_app_demo" } : {},
  };
}

/**
 * Why the service run on its own (`scripts/run`) offers no 抖音 or 微信
 * sign-in: the program opens only the platforms' own https authorisation
 * pages and takes only an https callback address, and this service is plain
 * http on 127.0.0.1, so it cannot stand in for them.
 */
export const NO_OAUTH_NOTE =
  "本地服务不提供抖音登录和微信登录（它们要经过抖音、微信自己的 https 授权页，本地服务替代不了），登录页只显示手机号登录：任意以 1 开头的 11 位手机号，任意 4–6 位验证码。";

/** Users, tokens and any other records the routes keep between requests. */
export function createState({ oauth = true } = {}) {
  const users = new Map(); // phone → user
  const access = new Map(); // access token → user
  const refreshTokens = new Map(); // refresh token → user
  let nextId = 1;
  const state = {
    ...signInSettings(oauth),
    userFor(phone) {
      if (!users.has(phone)) {
        const id = `u_${nextId++}`;
        users.set(phone, {
          id,
          phone,
          username: `user${phone.slice(-4)}`,
          display_name: `用户${phone.slice(-4)}`,
          avatar: "",
          role: "member",
          parent_user_id: null,
          last_login_at: new Date().toISOString(),
          max_employees: 5,
        });
      }
      return users.get(phone);
    },
    issue(user) {
      const record = {
        access_token: `at_${randomUUID()}`,
        refresh_token: `rt_${randomUUID()}`,
        expires_at: new Date(Date.now() + 3600_000).toISOString(),
        user,
      };
      access.set(record.access_token, user);
      refreshTokens.set(record.refresh_token, user);
      return record;
    },
    /** Signs a user in (created on first use) and returns a sign-in record. */
    signIn({ phone = "13800000000", username, parent_user_id } = {}) {
      let user = state.userFor(phone);
      if (username) user = { ...user, id: `${user.id}_${username}`, username, parent_user_id };
      return state.issue(user);
    },
    refresh(refreshToken) {
      const user = refreshTokens.get(refreshToken);
      if (!user) return null;
      refreshTokens.delete(refreshToken);
      const { access_token, refresh_token, expires_at } = state.issue(user);
      return { access_token, refresh_token, expires_at };
    },
    revokeRefresh(refreshToken) {
      refreshTokens.delete(refreshToken);
    },
    revokeAccess(token) {
      access.delete(token);
    },
    userOfToken(token) {
      return access.get(token) ?? null;
    },
  };
  return state;
}

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);

/** A decoded path segment, or null when its percent-encoding is malformed. */
function decodeSegment(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

const malformedPath = () => badRequest("路径的百分号编码有误");

/** Whether a body may be JSON: its first byte other than white space starts a JSON value. */
function looksLikeJson(raw) {
  for (const b of raw) {
    if (b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0d) continue;
    return b === 0x7b || b === 0x5b || b === 0x22 || b === 0x2d || (b >= 0x30 && b <= 0x39) || b === 0x74 || b === 0x66 || b === 0x6e;
  }
  return false;
}

/** Whether the brackets of a JSON text nest at most `limit` deep (those inside strings are not counted). */
function nestsWithin(raw, limit) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < raw.length; i++) {
    const b = raw[i];
    if (inString) {
      if (b === 0x5c) i++;
      else if (b === 0x22) inString = false;
    } else if (b === 0x22) inString = true;
    else if (b === 0x7b || b === 0x5b) {
      if (++depth > limit) return false;
    } else if (b === 0x7d || b === 0x5d) depth--;
  }
  return true;
}

/** Thrown where a body read as JSON nests past the limit; answered 400. */
class TooDeep extends Error {}

/** The parsed JSON of a body (undefined when it is not JSON); throws TooDeep when it nests past the limit. */
function parseJson(raw) {
  if (!looksLikeJson(raw)) return undefined;
  if (!nestsWithin(raw, JSON_DEPTH_LIMIT)) throw new TooDeep();
  try {
    return JSON.parse(raw.toString("utf8"));
  } catch {
    return undefined;
  }
}

/**
 * Whether a body of this content type is read as JSON: JSON types, and the
 * types a script's fetch of a string or no body sends (text/plain, none).
 * An upload (audio, video, pictures, octet-stream…) never is, whatever its
 * first bytes.
 */
function readsAsJson(contentType) {
  const type = String(contentType ?? "").split(";")[0].trim().toLowerCase();
  return type === "" || type === "text/plain" || type === "application/json" || type.endsWith("+json");
}

const tooDeep = () => badRequest(`请求体的 JSON 嵌套超过 ${JSON_DEPTH_LIMIT} 层`);

/**
 * The body as the request log keeps it: its first LOG_BODY_LIMIT bytes (a
 * copy made as it arrived, so that the whole upload is never kept alive);
 * a longer body is marked `truncated` and keeps its sha256. `body` (its text)
 * and `json` are made when read, and the JSON only of a whole body that nests
 * within the limit.
 */
function loggedBody({ head, size, sha256 }) {
  const truncated = size > LOG_BODY_LIMIT;
  const record = {
    get body() {
      return head.toString("utf8");
    },
    get json() {
      if (truncated) return undefined;
      try {
        return parseJson(head);
      } catch {
        return undefined; // nested too deep
      }
    },
    truncated,
  };
  if (truncated) record.sha256 = sha256;
  return { fields: record, size: head.length };
}

function compile(pattern) {
  const names = [];
  const re = pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/:(\w+)/g, (_, n) => {
    names.push(n);
    return "([^/]+)";
  });
  return { re: new RegExp(`^${re}$`), names };
}

/** The shape each key of a reply must have; an answer with any other key, or a key of another shape, is a body. */
const REPLY_KEYS = {
  status: (v) => Number.isInteger(v),
  headers: isObject,
  body: () => true,
  file: (v) => isObject(v) && typeof v.path === "string",
  delayMs: (v) => typeof v === "number",
  events: Array.isArray,
  chunks: Array.isArray,
  hang: (v) => typeof v === "boolean",
  cut: (v) => typeof v === "boolean",
  destroy: (v) => typeof v === "boolean",
};

/**
 * A handler's answer as a reply: nothing is 204, a reply is itself, and
 * anything else is a body sent as JSON. An answer is taken for a reply only
 * when every key is a reply key of the right shape, so that a record such as
 * { file: { id, name } } or { status: "queued" } is sent as the body it is.
 */
function normaliseReply(value) {
  if (value === undefined || value === null) return { status: 204 };
  const entries = isObject(value) ? Object.entries(value) : [];
  const isReply = entries.length > 0 && entries.every(([k, v]) => Object.hasOwn(REPLY_KEYS, k) && REPLY_KEYS[k](v));
  return isReply ? value : { status: 200, body: value };
}

function chunkBytes(c) {
  if (c.base64 !== undefined) return Buffer.from(c.base64, "base64");
  if (c.bytes !== undefined) return Buffer.from(c.bytes);
  return Buffer.from(String(c.text ?? ""), "utf8");
}

function sseBlock(e) {
  let out = "";
  if (e.id !== undefined) out += `id: ${e.id}\n`;
  if (e.event) out += `event: ${e.event}\n`;
  const data = typeof e.data === "string" ? e.data : JSON.stringify(e.data ?? null);
  for (const line of data.split("\n")) out += `data: ${line}\n`;
  return out + "\n";
}

/**
 * Starts the fake service; `port` 0 picks a free port.
 * `storeDir` is the folder under which the service makes its temporary
 * folders (stored bodies, made media); the system's temporary folder by default.
 * `oauth` false configures no outside sign-in platform (`oauthClients` empty).
 * @param {{ port?: number, host?: string, dist?: string | null, log?: boolean, storeDir?: string, oauth?: boolean }} [options]
 */
export async function startFakeService({ port = DEFAULT_PORT, host = "127.0.0.1", dist = null, log = false, storeDir = tmpdir(), oauth = true } = {}) {
  const state = createState({ oauth });
  const routes = [];
  const scripts = []; // { method, path, reply, remaining }
  const requests = [];
  const loggedSize = new WeakMap(); // request record → bytes of body it keeps
  let loggedBytes = 0;
  const sockets = new Set();
  const distRoot = dist ? path.resolve(dist) : null;
  const media = createMedia(storeDir);
  const store = createStore(storeDir);
  const files = new Map(); // id under /files/ → { file | fixed, mime }
  let serviceUrl = "";
  const api = apiRoutes({ media, files, base: () => serviceUrl });

  const addRoutes = (list) => {
    for (const [method, pattern, handler] of list) routes.push({ method, ...compile(pattern), pattern, handler });
  };
  addRoutes(defaultRoutes(state));
  addRoutes(agentRoutes());
  addRoutes(panelRoutes());
  addRoutes(api.routes);
  addRoutes(api.open);
  addRoutes(knowledgeRoutes());

  async function send(res, reply, signal) {
    if (reply.delayMs) await sleep(reply.delayMs);
    if (reply.destroy) {
      res.socket?.destroy();
      return;
    }
    const headers = { ...(reply.headers ?? {}) };
    const lower = Object.fromEntries(Object.keys(headers).map((k) => [k.toLowerCase(), k]));
    if (reply.events) {
      if (!lower["content-type"]) headers["Content-Type"] = "text/event-stream; charset=utf-8";
      headers["Cache-Control"] = "no-cache";
      res.writeHead(reply.status ?? 200, headers);
      res.flushHeaders();
      for (const e of reply.events) {
        if (e.delayMs) await sleep(e.delayMs);
        if (signal.closed) return;
        res.write(sseBlock(e));
      }
    } else if (reply.chunks) {
      if (!lower["content-type"]) headers["Content-Type"] = "text/event-stream; charset=utf-8";
      res.writeHead(reply.status ?? 200, headers);
      res.flushHeaders();
      for (const c of reply.chunks) {
        if (c.delayMs) await sleep(c.delayMs);
        if (signal.closed) return;
        res.write(chunkBytes(c));
      }
    } else if (reply.file) {
      // A stored file, streamed (a byte range of it when `start`/`end` are given).
      const { path: file, start, end } = reply.file;
      res.writeHead(reply.status ?? 200, headers);
      if (signal.method === "HEAD") return res.end();
      const stream = createReadStream(file, { start, end });
      await new Promise((resolve) => {
        stream.on("error", () => {
          res.socket?.destroy();
          resolve();
        });
        stream.on("end", resolve);
        res.on("close", () => {
          stream.destroy();
          resolve();
        });
        stream.pipe(res, { end: false });
      });
    } else {
      let body = reply.body;
      if (body !== undefined && body !== null && typeof body !== "string" && !(body instanceof Uint8Array)) {
        body = JSON.stringify(body);
        if (!lower["content-type"]) headers["Content-Type"] = "application/json; charset=utf-8";
      } else if (typeof body === "string" && !lower["content-type"]) {
        headers["Content-Type"] = "text/plain; charset=utf-8";
      }
      res.writeHead(reply.status ?? 200, headers);
      if (body !== undefined && body !== null && reply.status !== 204) res.write(body);
    }
    if (reply.cut) {
      res.socket?.destroy(); // the connection breaks in the middle of the body
      return;
    }
    if (reply.hang) return; // closed by the client or by close()
    res.end();
  }

  function takeScript(method, p) {
    const i = scripts.findIndex((s) => s.method === method && s.path === p);
    if (i < 0) return null;
    const s = scripts[i];
    if (s.remaining !== Infinity && --s.remaining <= 0) scripts.splice(i, 1);
    return s.reply;
  }

  function serveStatic(req, res, pathname) {
    if (!distRoot) return false;
    const rel = decodeSegment(pathname);
    if (rel === null) return false;
    let file = path.resolve(distRoot, "." + rel);
    if (file !== distRoot && !file.startsWith(distRoot + path.sep)) return false;
    if (!existsSync(file) || statSync(file).isDirectory()) {
      if (path.extname(rel)) return false;
      file = path.join(distRoot, "index.html"); // client-side routes
      if (!existsSync(file)) return false;
    }
    res.writeHead(200, { "Content-Type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream" });
    if (req.method === "HEAD") res.end();
    else createReadStream(file).pipe(res);
    return true;
  }

  async function control(req, res, pathname, raw) {
    if (pathname === "/__fake/requests") return send(res, { body: requests }, {});
    let json;
    try {
      json = parseJson(raw);
    } catch (e) {
      if (e instanceof TooDeep) return send(res, tooDeep(), {});
      throw e;
    }
    if (pathname === "/__fake/reset" && req.method === "POST") {
      service.reset();
      return send(res, { status: 204 }, {});
    }
    if (pathname === "/__fake/script" && req.method === "POST") {
      if (!isObject(json) || typeof json.method !== "string" || typeof json.path !== "string")
        return send(res, badRequest("脚本需要一个带 method 和 path 的 JSON 对象"), {});
      service.script(json.method, json.path, json.reply, { times: json.times });
      return send(res, { status: 204 }, {});
    }
    if (pathname === "/__fake/sign-in" && req.method === "POST") {
      if (json !== undefined && (!isObject(json) || (json.phone !== undefined && typeof json.phone !== "string")))
        return send(res, badRequest("登录需要一个 JSON 对象，phone 为字符串"), {});
      return send(res, { body: state.signIn(json ?? {}) }, {});
    }
    return send(res, { status: 404, body: { error: "unknown control path" } }, {});
  }

  async function handle(req, res) {
    // The body is held in memory when small and written to the store as it
    // arrives when larger; a stored file no route kept goes once answered.
    const body = await store.receive(req, { headLimit: LOG_BODY_LIMIT });
    try {
      await handleBody(req, res, body);
    } finally {
      body.discard();
    }
  }

  async function handleBody(req, res, body) {
    let url;
    try {
      url = new URL(req.url, "http://127.0.0.1");
    } catch {
      return send(res, badRequest("请求地址无法解析"), {});
    }
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Expose-Headers", "*");
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
        "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "*",
        "Access-Control-Max-Age": "600",
      });
      return res.end();
    }
    if (url.pathname.startsWith("/__fake/")) return control(req, res, url.pathname, body.raw);

    const auth = String(req.headers.authorization ?? "");
    const token = auth.startsWith("Bearer ") ? auth.slice(7) : null;
    const logged = loggedBody(body);
    const record = Object.defineProperties(
      {
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        search: url.search,
        headers: { ...req.headers },
      },
      Object.getOwnPropertyDescriptors(logged.fields), // body, json, truncated, and sha256 when truncated
    );
    Object.assign(record, {
      bytes: body.size,
      route: null, // "script", or the built-in route "METHOD /pattern" that answered
      closed: false, // true once the connection of the answer has closed
    });
    requests.push(record);
    loggedSize.set(record, logged.size);
    loggedBytes += logged.size;
    while (requests.length > LOG_LIMIT || (loggedBytes > LOG_BYTES_LIMIT && requests.length > 1)) loggedBytes -= loggedSize.get(requests.shift()) ?? 0;
    if (log) console.log(`${req.method} ${url.pathname}${url.search}`);

    const signal = { closed: false, method: req.method };
    res.on("close", () => {
      signal.closed = true;
      record.closed = true;
    });
    // The body as bytes, text or JSON is made only when a handler asks for
    // it: a route that stores an upload keeps the body's file with `keep()`
    // (answered { file, size }) and reads its `size` and `sha256` without
    // holding its bytes. Only a body read as JSON is held to the nesting
    // limit (reading a deeper one throws TooDeep, answered 400).
    let text;
    let parsed;
    const jsonBody = readsAsJson(req.headers["content-type"]);
    const ctx = {
      req,
      url,
      query: url.searchParams,
      get json() {
        if (!jsonBody) return undefined;
        parsed ??= { value: parseJson(ctx.raw) };
        return parsed.value;
      },
      get text() {
        return (text ??= ctx.raw.toString("utf8"));
      },
      get raw() {
        return body.raw;
      },
      size: body.size,
      sha256: body.sha256,
      keep: () => body.keep(),
      token,
      user: token ? state.userOfToken(token) : null,
      state,
      params: {},
    };

    let reply;
    try {
      reply = await answer(req, res, url, ctx, record);
    } catch (e) {
      if (!(e instanceof TooDeep)) throw e;
      reply = tooDeep();
    }
    if (reply === SENT) return; // a file of the built front end
    await send(res, normaliseReply(reply), signal);
  }

  /** The reply to a request: a script's, a route's, the built front end's (sent here: SENT) or 404. */
  async function answer(req, res, url, ctx, record) {
    let reply = takeScript(req.method, url.pathname);
    if (reply !== null) record.route = "script";
    if (typeof reply === "function") reply = await reply(ctx);
    if (reply === null) {
      for (const r of routes) {
        if (r.method !== req.method) continue;
        const m = r.re.exec(url.pathname);
        if (!m) continue;
        const values = r.names.map((_, i) => decodeSegment(m[i + 1]));
        record.route = `${r.method} ${r.pattern}`;
        if (values.includes(null)) {
          reply = malformedPath();
          break;
        }
        r.names.forEach((n, i) => (ctx.params[n] = values[i]));
        reply = await r.handler(ctx);
        break;
      }
    }
    if (reply === null && (req.method === "GET" || req.method === "HEAD") && !url.pathname.startsWith("/api/")) {
      if (decodeSegment(url.pathname) === null) reply = malformedPath();
      else if (serveStatic(req, res, url.pathname)) return SENT;
    }
    return reply === null ? { status: 404, body: { error: "接口不存在", code: "not_found" } } : reply;
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (!res.headersSent) res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: `fake service: ${err?.message ?? err}` }));
    });
  });
  // Idle connections are kept longer than the clients keep them (fetch keeps
  // them 4 s by default), so that a client never sends a request, or the
  // first bytes of a large upload, on a connection the service is closing.
  server.keepAliveTimeout = 60_000;
  server.headersTimeout = 65_000;
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const actualPort = server.address().port;
  serviceUrl = `http://${host}:${actualPort}`;

  const service = {
    url: serviceUrl,
    port: actualPort,
    state,
    /** The flow side's records: templates, runs, calls, render jobs (with their uploaded films), presence heartbeats. */
    flows: api.flows,
    /** The latest requests seen (at most LOG_LIMIT), oldest first; bodies over LOG_BODY_LIMIT bytes are cut (`truncated`, with the whole body's `sha256`). */
    requests,
    /** Answers `method path` with `reply` (or a function of the request context), `times` times (default: always). */
    script(method, p, reply, { times } = {}) {
      scripts.push({ method: method.toUpperCase(), path: p, reply, remaining: times ?? Infinity });
    },
    /** Adds routes ([method, pattern, handler]) after the built-in ones. */
    addRoutes,
    /** Drops every script and every recorded request. */
    reset() {
      scripts.length = 0;
      requests.length = 0;
      loggedBytes = 0;
      Object.assign(state, signInSettings(oauth));
    },
    /** Requests seen for a path (and method when given). */
    seen(p, method) {
      return requests.filter((r) => r.path === p && (!method || r.method === method));
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
      service.removeFiles();
    },
    /** Removes the service's temporary folders (stored bodies, made media) at once. */
    removeFiles() {
      store.close();
      media.close();
    },
  };
  return service;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const service = await startFakeService({
    port: Number(opt("port", DEFAULT_PORT)),
    dist: opt("dist", null),
    log: !args.includes("--quiet"),
    storeDir: opt("store-dir", tmpdir()),
    // Run on its own it is the newcomer's service: only the sign-ins it can complete are offered.
    oauth: args.includes("--oauth"),
  });
  console.log(`fake service listening on ${service.url}`);
  if (!args.includes("--oauth")) console.log(NO_OAUTH_NOTE);
  // Its temporary folders go with it however it ends.
  process.on("exit", () => service.removeFiles());
  const stop = () => service.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
  process.on("SIGHUP", stop);
}
