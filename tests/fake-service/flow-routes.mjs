// The creative-flow and render-node side of the local service: the node
// catalog (the shipped catalog data), sample flows with names, template runs
// (create, claim, progress, finish, cancel), generation calls answered with
// media this service makes, uploads of a run's files and results into the
// library, the render-job protocol with one sample job queued at start, the
// desktop presence heartbeat, and the files of all of these under /files/.
//
// What it receives is checked; a bad request gets a 400 with { error, code },
// an unknown run, call or job 404, a run that has already ended 409, as the
// desktop client reads them.
import { randomUUID } from "node:crypto";
import { readFileSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { SAMPLE_NAMES } from "./media.mjs";
import { badRequest, notFound } from "./routes.mjs";

const now = () => new Date().toISOString();
const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const nonEmpty = (v) => typeof v === "string" && v.trim() !== "";
const conflict = (message) => ({ status: 409, body: { error: message, code: "conflict" } });

export const CATALOG_FILE = fileURLToPath(new URL("../../src/template/data/catalog.json", import.meta.url));

/** The node catalog the desktop build ships, with the choices its selects offer. */
export function loadCatalog() {
  const shipped = JSON.parse(readFileSync(CATALOG_FILE, "utf8"));
  return {
    version: shipped.version ?? 1,
    categories: shipped.categories ?? [],
    nodes: shipped.nodes ?? [],
    options: {
      voices: [{ value: "local", label: "本地替身音色" }],
      text_models: [{ value: "local", label: "本地替身模型" }],
      image_models: [{ value: "local", label: "本地替身绘图" }],
      video_models: [{ value: "local", label: "本地替身视频" }],
      mg_themes: [],
      mg_palettes: [],
    },
  };
}

// ---- sample flows ------------------------------------------------------------------

const edge = (from, fromPort, to, toPort) => ({ from: [from, fromPort], to: [to, toPort] });
const flow = (name, description, inputs, nodes, edges, zoom) => ({
  format: "kavro.template",
  version: 1,
  name,
  description,
  inputs,
  nodes,
  edges,
  // Far enough right that no node sits under the canvas's zoom buttons.
  layout: { viewport: { x: 64, y: 24, zoom } },
});

/**
 * The sample flows: every node runs on this computer or is answered by this
 * service. Each opens at its stored zoom with all of it in view in the flow
 * editor of a 1328×768 window, whose canvas is about 630 high: drawn with
 * its parameters, a film is about 1,190 high and up to 104 more (its run
 * area) once the flow has run, so a flow with one opens at 0.45 or less
 * (about 580 on screen, some 40 to spare for other fonts or a smaller work
 * area); the cut-and-frame flow fits at 0.6.
 *
 * Nodes stand in columns 416 apart (a start node is about 300 wide, any
 * other about 265), joined only by wires between neighbouring columns or
 * ones that pass clear of the column they skip: a wire is drawn as a curve
 * between its ports, so it crosses a skipped column at heights between its
 * ports' heights. Inside a column each node is at least 60 below the one
 * above as it is drawn after a run, results included (a node's run area
 * takes at most 104: a picture node, about 730 high, has the next node 170
 * below it), so that no node covers another whatever the fonts. An end node sits with its 成品 port
 * (about 50 below its top) level with the port that feeds it.
 */
export function sampleFlows() {
  return [
    {
      id: "tpl_compose",
      name: "示例：字幕配乐短片",
      definition: flow(
        "示例：字幕配乐短片",
        "两张图片合成一段带开场标题、字幕和配乐的短片，存进素材库。",
        [{ key: "subtitle", label: "字幕", type: "text", default: "阳光正好，出门走走。路边的花都开了。" }],
        [
          // The three sources stacked left of the film, so that each wire joins neighbouring columns.
          { id: "start", type: "start", position: [0, 0] },
          { id: "pictures", type: "ai_image", position: [0, 160], params: { prompt: "春天的花园", count: 2, ratio: "9:16" } },
          { id: "score", type: "music", position: [0, 1060], params: { prompt: "轻快、温暖，适合生活分享" } },
          {
            id: "film",
            type: "compose",
            position: [416, 0],
            params: { ratio: "9:16", resolution: "720p", clip_secs: 2.5, intro_title: "春日出游", captions: "auto", transition: "fade", motion: "push_in" },
          },
          { id: "save", type: "end", position: [832, 196], params: { label: "成片", folder: "{{template}}" } },
        ],
        [
          edge("pictures", "images", "film", "clips"),
          edge("score", "score", "film", "bgm"),
          edge("start", "subtitle", "film", "subtitle"),
          edge("film", "video", "save", "items"),
        ],
        0.43,
      ),
    },
    {
      id: "tpl_cut",
      name: "示例：截取与截帧",
      definition: flow(
        "示例：截取与截帧",
        "从一段视频里截取两秒，再取中间一帧做封面，两样都存进素材库。",
        [],
        [
          { id: "start", type: "start", position: [0, 200] },
          { id: "clip", type: "ai_video", position: [416, 0], params: { prompt: "城市街头的延时摄影", duration: 4, ratio: "9:16" } },
          { id: "cut", type: "cut", position: [832, 0], params: { from: "start", duration: 2 } },
          { id: "frame", type: "frame", position: [832, 400], params: { from: "middle" } },
          { id: "save_cut", type: "end", position: [1248, 28], params: { label: "片段", folder: "{{template}}" } },
          { id: "save_frame", type: "end", position: [1248, 428], params: { label: "封面", folder: "{{template}}" } },
        ],
        [
          edge("clip", "video", "cut", "video"),
          edge("clip", "video", "frame", "video"),
          edge("cut", "video", "save_cut", "items"),
          edge("frame", "image", "save_frame", "items"),
        ],
        0.6,
      ),
    },
    {
      id: "tpl_voice",
      name: "示例：配音图文短片",
      definition: flow(
        "示例：配音图文短片",
        "一张图片配上一句配音合成短片，片长跟着配音走。",
        [{ key: "line", label: "配音文字", type: "text", default: "这是本地服务做的配音，用来试一试合成。" }],
        [
          // The start node's and the picture's wires to the film cross the middle column above the voice.
          { id: "start", type: "start", position: [0, 0] },
          { id: "picture", type: "ai_image", position: [0, 160], params: { prompt: "海边的日落", count: 1, ratio: "9:16" } },
          { id: "speak", type: "voice", position: [416, 330], params: { speaker: "local", speed: 1.15 } },
          { id: "film", type: "compose", position: [832, 0], params: { ratio: "9:16", resolution: "720p", captions: "subtitle" } },
          { id: "save", type: "end", position: [1248, 196], params: { label: "成片", folder: "{{template}}" } },
        ],
        [
          edge("start", "line", "speak", "text"),
          edge("start", "line", "film", "subtitle"),
          edge("picture", "images", "film", "clips"),
          edge("speak", "audio", "film", "voice"),
          edge("film", "video", "save", "items"),
        ],
        0.45,
      ),
    },
  ];
}

// ---- generation calls --------------------------------------------------------------

const STAND_IN = "本地服务的替身结果";

/**
 * The outputs of one generation call, by node kind: media this service makes
 * (a picture, a clip, a spoken line), a score request for the composer, or
 * texts marked as stand-ins. Null for a kind this service does not generate.
 */
async function generate(call, { media, publish }) {
  const p = isObject(call.params) ? call.params : {};
  const mediaOutput = async (made, extra = {}) => ({
    kind: made.mime.split("/")[0],
    url: publish(made),
    mime: made.mime,
    ...(made.width ? { width: made.width, height: made.height } : {}),
    ...(made.secs ? { secs: made.secs } : {}),
    meta: { stand_in: STAND_IN },
    ...extra,
  });
  const inputText = (port) => {
    const v = call.inputs?.[port];
    return isObject(v) && v.kind === "text" && typeof v.text === "string" ? v.text : "";
  };
  switch (call.kind) {
    case "ai_image":
    case "ai_gallery": {
      const count = Math.min(10, Math.max(1, Math.round(Number(p.count) || 1)));
      const items = [];
      for (let i = 0; i < count; i++) items.push(await mediaOutput(await media.picture(i)));
      return { images: { kind: "group", items }, title: { kind: "text", text: `${p.prompt ?? ""}（替身）` }, text: { kind: "text", text: STAND_IN }, tags: { kind: "text", text: "#本地服务" } };
    }
    case "ai_video":
    case "ai_film":
    case "avatar":
      return { video: await mediaOutput(await media.fixed("clip.mp4")), title: { kind: "text", text: `${p.prompt ?? ""}（替身）` }, text: { kind: "text", text: STAND_IN }, tags: { kind: "text", text: "#本地服务" } };
    case "voice":
    case "ai_narration": {
      const line = inputText("text") || (typeof p.text === "string" ? p.text : "");
      const spoken = await media.speech(line);
      return { audio: await mediaOutput(spoken) };
    }
    case "music":
      // A score request: the desktop's own composer writes and plays the music.
      return { score: { kind: "json", json: { genre: "pop", mood: "bright", note: STAND_IN } } };
    case "post":
      return {
        title: { kind: "text", text: "本地示例成片" },
        text: { kind: "text", text: `用本地服务做的示例成片（${STAND_IN}）。` },
        tags: { kind: "text", text: "#示例 #本地服务" },
      };
    case "ai_copy":
    case "rewrite":
    case "highlight":
    case "describe_image":
    case "understand_video":
    case "transcribe": {
      const basis = inputText("text") || (typeof p.prompt === "string" ? p.prompt : "");
      return {
        text: { kind: "text", text: `${basis}（${STAND_IN}）` },
        title: { kind: "text", text: "本地替身文案" },
        tags: { kind: "text", text: "#本地服务" },
      };
    }
    default:
      return null;
  }
}

/** Checks a wired input value of a generation call; a text of what is wrong, or null. */
function wiredProblem(port, v) {
  if (!isObject(v)) return `输入「${port}」格式不对`;
  if (v.kind === "group") {
    if (!Array.isArray(v.items)) return `输入「${port}」格式不对`;
    for (const item of v.items) {
      const problem = wiredProblem(port, item);
      if (problem) return problem;
    }
    return null;
  }
  if (["image", "video", "audio"].includes(v.kind) && !nonEmpty(v.file) && !nonEmpty(v.asset)) return `输入「${port}」没有文件`;
  return null;
}

/** The id under /files/ of a file this service made. */
export const fileIdOf = (name) => `f_${String(name).replace(/[^A-Za-z0-9_-]/g, "_")}`;

// ---- the routes --------------------------------------------------------------------

/**
 * The routes of this part of the service.
 * `assets`: the library's collection (items: id → record); `media`: the
 * service's media maker (uploads are kept through the request's `keep()`);
 * `files`: id → { file | fixed, mime }; `base()`: the service's own address.
 */
export function flowRoutes({ assets, folders, media, files, base }) {
  let counter = 0;
  const newId = (prefix) => `${prefix}_${Date.now().toString(36)}${(++counter).toString(36)}`;
  const catalog = loadCatalog();

  const templates = new Map(sampleFlows().map((t) => [t.id, { ...t, rev: 1, builtin: false, created_at: now(), updated_at: now() }]));
  const runs = new Map(); // id → run
  const calls = new Map(); // id → call
  const tmpFiles = new Map(); // sha256 → file id
  const jobs = new Map(); // render job id → job
  const heartbeats = []; // presence heartbeats seen

  /** Publishes a made file under /files/ and answers its absolute address. */
  const publish = (made) => {
    const id = fileIdOf(made.name);
    files.set(id, { file: made.file, mime: made.mime });
    return `${base()}/files/${id}`;
  };
  // The fixed samples are served from the start and made on their first request.
  for (const name of SAMPLE_NAMES) if (!files.has(fileIdOf(name))) files.set(fileIdOf(name), { fixed: name });

  /** A library record for a stored file ({ file, size }: a kept upload). */
  function addAsset({ title, name, mime, stored, folderName, generation, facts = {} }) {
    const id = newId("ast");
    files.set(id, { file: stored.file, mime });
    let folderId = null;
    if (nonEmpty(folderName)) {
      const found = [...folders.items.values()].find((f) => f.name === folderName && f.parent_id === null);
      folderId = found?.id ?? null;
      if (!folderId) {
        folderId = newId("fld");
        folders.items.set(folderId, { id: folderId, name: folderName, parent_id: null, created_at: now() });
      }
    }
    const top = mime.split("/")[0];
    const record = {
      id,
      title,
      filename: name || `${title}.${mime.split("/")[1] ?? "bin"}`,
      kind: top === "video" || top === "image" ? top : "file",
      mime,
      folder_id: folderId,
      size: stored.size,
      ready: true,
      url: `/files/${id}`,
      published_to: [],
      tags: [],
      created_at: now(),
      updated_at: now(),
      ...(generation ? { generation } : {}),
      ...facts,
    };
    assets.items.set(id, record);
    return record;
  }

  const runView = (r) => ({
    id: r.id,
    template_id: r.template_id,
    template_name: templates.get(r.template_id)?.name ?? "",
    status: r.status,
    state: r.status,
    device_id: r.device_id,
    progress: r.progress,
    done: r.progress?.done ?? 0,
    total: r.progress?.total ?? 0,
    ...(r.error ? { error: r.error } : {}),
    outputs: r.outputs ?? {},
    created_at: r.created_at,
    finished_at: r.finished_at ?? null,
  });
  const ended = (r) => ["done", "failed", "cancelled"].includes(r.status);

  /**
   * The results of a run's nodes as a flow's record carries them: node id →
   * output port → value, from the items its progress reports logged (the
   * latest six of a port with several, as a group).
   */
  const nodeOutputs = (nodes) => {
    const out = {};
    for (const [id, node] of Object.entries(isObject(nodes) ? nodes : {})) {
      if (!isObject(node?.items)) continue;
      const ports = {};
      const indices = Object.keys(node.items).sort((a, b) => Number(a) - Number(b));
      for (const index of indices) {
        const outputs = node.items[index]?.outputs;
        if (isObject(outputs)) for (const [port, value] of Object.entries(outputs)) (ports[port] ??= []).push(value);
      }
      const merged = Object.entries(ports).map(([port, values]) => [port, values.length === 1 ? values[0] : { type: "group", value: values.slice(-6) }]);
      if (merged.length > 0) out[id] = Object.fromEntries(merged);
    }
    return out;
  };
  /** A flow's latest run as its record carries it (`last_run`), or null before its first run. */
  const lastRunOf = (templateId) => {
    const r = [...runs.values()].filter((x) => x.template_id === templateId).at(-1);
    if (!r) return null;
    return {
      id: r.id,
      // A run being stopped still runs until the computer running it reports again.
      state: r.status === "cancelling" ? "running" : r.status,
      progress: r.progress,
      outputs: nodeOutputs(r.progress?.nodes),
      error: r.error ?? null,
      created_at: r.created_at,
    };
  };
  /**
   * A flow's record as answered: the stored record with its latest run
   * while this service runs; a flow without runs here keeps any `last_run`
   * its stored record was given.
   */
  const recordOf = (t) => {
    const last = lastRunOf(t.id);
    return last ? { ...t, last_run: last } : t;
  };

  // ---- the sample render job ----
  /** A job whose uploaded film (`filmFile` on disk) reads as `film`: its bytes, read each time they are asked for. */
  const withFilm = (job) =>
    Object.defineProperty(job, "film", { enumerable: true, get: () => (job.filmFile ? readFileSync(job.filmFile) : undefined) });
  function queueSampleJob() {
    const id = newId("job");
    const uploadKey = randomUUID();
    const url = (name) => `${base()}/files/${fileIdOf(name)}`;
    jobs.set(id, withFilm({
      id,
      film_id: `film_${id}`,
      title: "示例合成任务",
      status: "queued",
      uploadKey,
      spec: () => ({
        width: 540,
        height: 960,
        fps: 30,
        clips: [
          { url: url("sample-a.mp4"), duration: 2.5, transition_out: "fade", transition_secs: 0.5 },
          { url: url("sample-b.mp4"), duration: 2.5 },
        ],
        captions: [
          { text: "本地服务的示例合成", start: 0.3, end: 2.2, role: "title" },
          { text: "渲染节点领取、合成并上传", start: 2.6, end: 4.6, role: "subtitle" },
        ],
        music: { score: { genre: "pop", mood: "bright" }, secs: 4.5, volume: 0.5 },
        output: { put_url: `${base()}/upload/render/${id}/${uploadKey}`, content_type: "video/mp4" },
      }),
      created_at: now(),
    }));
    return id;
  }
  queueSampleJob();

  const jobOf = (ctx) => jobs.get(ctx.params.id) ?? null;

  const authed = [
    // Catalog and flows
    ["GET", "/api/template-catalog", () => catalog],
    ["GET", "/api/templates", () => ({ templates: [...templates.values()].map(recordOf) })],
    [
      "POST",
      "/api/templates",
      (ctx) => {
        const definition = ctx.json?.definition;
        if (!isObject(definition)) return badRequest("创作流格式不对");
        const id = newId("tpl");
        const t = { id, name: typeof definition.name === "string" ? definition.name : "", rev: 1, builtin: false, definition, created_at: now(), updated_at: now() };
        templates.set(id, t);
        return { template: t, issues: [] };
      },
    ],
    ["GET", "/api/templates/:id", (ctx) => (templates.has(ctx.params.id) ? { template: recordOf(templates.get(ctx.params.id)), issues: [] } : notFound("流程"))],
    [
      "PATCH",
      "/api/templates/:id",
      (ctx) => {
        const t = templates.get(ctx.params.id);
        if (!t) return notFound("流程");
        if (ctx.json?.rev !== undefined && ctx.json.rev !== t.rev) return { status: 409, body: { error: "流程已被修改，请刷新后重试", code: "stale", template: recordOf(t) } };
        if (ctx.json?.definition !== undefined && !isObject(ctx.json.definition)) return badRequest("创作流格式不对");
        const definition = ctx.json?.definition ?? t.definition;
        Object.assign(t, { definition, name: typeof definition.name === "string" ? definition.name : t.name, rev: t.rev + 1, updated_at: now() });
        return { template: recordOf(t), issues: [] };
      },
    ],
    [
      "DELETE",
      "/api/templates/:id",
      (ctx) => {
        if (!templates.delete(ctx.params.id)) return notFound("流程");
        const deleted = [...assets.items.values()].filter((a) => a.generation?.template_id === ctx.params.id).map((a) => a.id);
        for (const id of deleted) assets.items.delete(id);
        return { deleted };
      },
    ],
    [
      "POST",
      "/api/templates/:id/duplicate",
      (ctx) => {
        const t = templates.get(ctx.params.id);
        if (!t) return notFound("流程");
        const name = `${t.name} 副本`;
        // A copy starts without runs of its own.
        const { last_run: _run, ...stored } = t;
        const copy = { ...stored, id: newId("tpl"), name, definition: { ...t.definition, name }, rev: 1, builtin: false, created_at: now() };
        templates.set(copy.id, copy);
        return { template: copy, issues: [] };
      },
    ],
    ["GET", "/api/templates/:id/runs", (ctx) => ({ runs: [...runs.values()].filter((r) => r.template_id === ctx.params.id).reverse().slice(0, Number(ctx.query.get("limit") ?? 10)).map(runView) })],

    // Template runs
    [
      "POST",
      "/api/templates/:id/runs",
      (ctx) => {
        const t = templates.get(ctx.params.id);
        if (!t) return notFound("流程");
        const body = ctx.json;
        if (!isObject(body)) return badRequest("请求格式不对");
        if (!isObject(body.inputs)) return badRequest("inputs 必须是对象");
        if (!nonEmpty(body.device_id)) return badRequest("缺少 device_id");
        const nodes = Array.isArray(t.definition?.nodes) ? t.definition.nodes : [];
        if (!nodes.some((n) => n?.type === "end")) return { status: 422, body: { error: "创作流有问题", issues: [{ message: "没有「存进素材库」节点" }] } };
        const run = {
          id: newId("run"),
          template_id: t.id,
          device_id: body.device_id,
          inputs: body.inputs,
          knowledge: body.knowledge ?? null,
          skills: body.skills ?? null,
          definition: t.definition,
          status: "queued",
          progress: { done: 0, total: 0, nodes: {} },
          reports: 0,
          created_at: now(),
        };
        runs.set(run.id, run);
        return { status: 201, body: { run: runView(run) } };
      },
    ],
    [
      "POST",
      "/api/template-runs/claim",
      (ctx) => {
        if (!isObject(ctx.json) || !nonEmpty(ctx.json.device_id)) return badRequest("缺少 device_id");
        const run = [...runs.values()].find((r) => r.status === "queued" && r.device_id === ctx.json.device_id);
        if (!run) return { status: 204 };
        run.status = "running";
        run.claimed_at = now();
        return { run: { id: run.id, template_id: run.template_id }, definition: run.definition, inputs: run.inputs };
      },
    ],
    ["GET", "/api/template-runs", () => ({ runs: [...runs.values()].filter((r) => !ended(r)).map(runView) })],
    [
      "GET",
      "/api/template-runs/history",
      (ctx) => {
        const page = Math.max(1, Number(ctx.query.get("page") ?? 1) || 1);
        const size = Math.max(1, Number(ctx.query.get("size") ?? 20) || 20);
        const all = [...runs.values()].reverse();
        return { runs: all.slice((page - 1) * size, page * size).map(runView), total: all.length, page };
      },
    ],
    [
      "POST",
      "/api/template-runs/:id/progress",
      (ctx) => {
        const run = runs.get(ctx.params.id);
        if (!run) return notFound("运行");
        const b = ctx.json;
        if (!isObject(b) || typeof b.done !== "number" || typeof b.total !== "number") return badRequest("进度格式不对");
        if (run.status === "cancelling" || ended(run)) return conflict("这次运行已经停止");
        run.progress = { done: b.done, total: b.total, nodes: isObject(b.nodes) ? b.nodes : {} };
        run.reports++;
        return { ok: true };
      },
    ],
    [
      "POST",
      "/api/template-runs/:id/finish",
      (ctx) => {
        const run = runs.get(ctx.params.id);
        if (!run) return notFound("运行");
        const b = ctx.json;
        if (!isObject(b) || !["done", "failed", "cancelled"].includes(b.status)) return badRequest("status 必须是 done、failed 或 cancelled");
        if (!isObject(b.outputs)) return badRequest("outputs 必须是对象");
        if (b.error !== undefined && typeof b.error !== "string") return badRequest("error 必须是文字");
        if (ended(run)) return conflict("这次运行已经结束");
        Object.assign(run, { status: b.status, outputs: b.outputs, error: b.error, finished_at: now() });
        // Generations the run still waited for end with it.
        for (const call of calls.values()) if (call.run_id === run.id && call.status === "running") Object.assign(call, { status: "cancelled" });
        return { run: runView(run) };
      },
    ],
    [
      "POST",
      "/api/template-runs/:id/cancel",
      (ctx) => {
        const run = runs.get(ctx.params.id);
        if (!run) return notFound("运行");
        if (ended(run)) return conflict("这次运行已经结束");
        // A queued run ends here; a running one is stopped through its next progress report.
        if (run.status === "queued") Object.assign(run, { status: "cancelled", finished_at: now() });
        else run.status = "cancelling";
        return { run: runView(run) };
      },
    ],
    [
      "PUT",
      "/api/template-runs/:id/outputs",
      (ctx) => {
        const run = runs.get(ctx.params.id);
        if (!run) return notFound("运行");
        if (ended(run)) return conflict("这次运行已经结束");
        const key = ctx.query.get("key");
        if (!nonEmpty(key)) return badRequest("缺少 key");
        if (ctx.size === 0) return badRequest("文件为空");
        const mime = String(ctx.req.headers["content-type"] ?? "application/octet-stream").split(";")[0].trim();
        const title = ctx.query.get("title") || ctx.query.get("name") || "成品";
        const asset = addAsset({
          title,
          name: ctx.query.get("name") ?? "",
          mime,
          stored: ctx.keep(),
          folderName: ctx.query.get("folder") ?? "",
          generation: { template_id: run.template_id, run_id: run.id, node: key },
          facts: ctx.query.get("text") ? { text: ctx.query.get("text") } : {},
        });
        return { asset };
      },
    ],
    [
      "POST",
      "/api/template-runs/:id/outputs/existing",
      (ctx) => {
        const run = runs.get(ctx.params.id);
        if (!run) return notFound("运行");
        if (!isObject(ctx.json) || !nonEmpty(ctx.json.asset) || !nonEmpty(ctx.json.key)) return badRequest("缺少 asset 或 key");
        const asset = assets.items.get(ctx.json.asset.trim());
        if (!asset) return notFound("素材");
        return { asset };
      },
    ],
    [
      "PUT",
      "/api/template-files",
      (ctx) => {
        const digest = String(ctx.query.get("sha256") ?? "").toLowerCase();
        if (!/^[0-9a-f]{64}$/.test(digest)) return badRequest("sha256 格式不对");
        const known = tmpFiles.get(digest);
        if (ctx.size === 0) return known ? { file: { id: known } } : { status: 404, body: { error: "文件不存在", code: "not_found" } };
        if (ctx.sha256 !== digest) return badRequest("文件内容和 sha256 对不上");
        const id = known ?? newId("tf");
        if (!known) files.set(id, { file: ctx.keep().file, mime: String(ctx.req.headers["content-type"] ?? "application/octet-stream") });
        tmpFiles.set(digest, id);
        return { file: { id, name: ctx.query.get("name") ?? "" } };
      },
    ],

    // Generation calls
    [
      "POST",
      "/api/template-calls",
      (ctx) => {
        const b = ctx.json;
        if (!isObject(b)) return badRequest("请求格式不对");
        for (const key of ["run_id", "node", "kind", "key"]) if (!nonEmpty(b[key])) return badRequest(`缺少 ${key}`);
        if (!isObject(b.params)) return badRequest("params 必须是对象");
        if (!isObject(b.inputs)) return badRequest("inputs 必须是对象");
        for (const [port, v] of Object.entries(b.inputs)) {
          const problem = wiredProblem(port, v);
          if (problem) return badRequest(problem);
        }
        const run = runs.get(b.run_id);
        if (!run) return notFound("运行");
        if (ended(run)) return conflict("这次运行已经结束");
        const call = { id: newId("call"), run_id: b.run_id, node: b.node, kind: b.kind, status: "running", created_at: now() };
        calls.set(call.id, call);
        generate(b, { media, publish })
          .then((outputs) => {
            if (call.status !== "running") return;
            if (outputs === null) Object.assign(call, { status: "failed", error: `本地服务不提供「${b.kind}」生成` });
            else Object.assign(call, { status: "done", outputs });
          })
          .catch((e) => {
            if (call.status === "running") Object.assign(call, { status: "failed", error: `本地服务生成失败：${e.message}` });
          });
        return { call: { id: call.id, status: call.status } };
      },
    ],
    [
      "GET",
      "/api/template-calls/:id",
      (ctx) => {
        const call = calls.get(ctx.params.id);
        if (!call) return notFound("生成");
        const { run_id, node, kind, ...record } = call;
        return { call: { ...record, run_id, node, kind } };
      },
    ],
    [
      "POST",
      "/api/template-calls/:id/cancel",
      (ctx) => {
        const call = calls.get(ctx.params.id);
        if (!call) return notFound("生成");
        if (call.status === "running") Object.assign(call, { status: "cancelled" });
        return { call };
      },
    ],

    // Render jobs
    [
      "POST",
      "/api/render/claim",
      (ctx) => {
        const b = ctx.json;
        if (!isObject(b) || !nonEmpty(b.device_id)) return badRequest("缺少 device_id");
        if (!Array.isArray(b.encoders)) return badRequest("encoders 必须是数组");
        const job = [...jobs.values()].find((j) => j.status === "queued");
        if (!job) return { status: 204 };
        Object.assign(job, { status: "claimed", device_id: b.device_id, claimed_at: now() });
        return { id: job.id, film_id: job.film_id, title: job.title, spec: job.spec() };
      },
    ],
    [
      "POST",
      "/api/render/:id/heartbeat",
      (ctx) => {
        const job = jobOf(ctx);
        if (!job) return notFound("合成任务");
        if (!isObject(ctx.json) || typeof ctx.json.progress !== "number") return badRequest("进度格式不对");
        job.progress = ctx.json.progress;
        job.stage = ctx.json.stage;
        return { cancel: job.status === "cancelled" };
      },
    ],
    [
      "POST",
      "/api/render/:id/done",
      (ctx) => {
        const job = jobOf(ctx);
        if (!job) return notFound("合成任务");
        if (!isObject(ctx.json) || typeof ctx.json.duration_ms !== "number") return badRequest("缺少 duration_ms");
        if (!job.filmFile) return conflict("还没收到成片");
        if (job.status === "done") return conflict("这个合成任务已经完成");
        const asset = addAsset({
          title: job.title,
          name: `${job.title}.mp4`,
          mime: "video/mp4",
          stored: { file: job.filmFile, size: statSync(job.filmFile).size },
          facts: { duration_ms: ctx.json.duration_ms, width: ctx.json.width, height: ctx.json.height, render_job_id: job.id },
        });
        Object.assign(job, { status: "done", asset_id: asset.id, report: ctx.json, finished_at: now() });
        return { ok: true, asset_id: asset.id };
      },
    ],
    [
      "POST",
      "/api/render/:id/fail",
      (ctx) => {
        const job = jobOf(ctx);
        if (!job) return notFound("合成任务");
        if (!isObject(ctx.json) || typeof ctx.json.error !== "string") return badRequest("缺少 error");
        Object.assign(job, { status: "failed", error: ctx.json.error, finished_at: now() });
        return { ok: true };
      },
    ],
    [
      "POST",
      "/api/desktop-clients/heartbeat",
      (ctx) => {
        if (!isObject(ctx.json) || !nonEmpty(ctx.json.device_id)) return badRequest("缺少 device_id");
        heartbeats.push({ ...ctx.json, at: now() });
        return { ok: true };
      },
    ],
  ];

  /** A stored file, streamed from disk, with a single byte range when one is asked for. */
  async function serveFile(ctx) {
    const entry = files.get(ctx.params.id);
    if (!entry) return notFound("文件");
    const made = entry.fixed ? await media.fixed(entry.fixed) : entry;
    const size = statSync(made.file).size;
    const headers = { "Content-Type": made.mime ?? "application/octet-stream", "Accept-Ranges": "bytes", "Cache-Control": "no-cache" };
    const range = /^bytes=(\d*)-(\d*)$/.exec(String(ctx.req.headers.range ?? ""));
    if (range && (range[1] !== "" || range[2] !== "")) {
      const start = range[1] === "" ? Math.max(0, size - Number(range[2])) : Number(range[1]);
      const end = range[1] !== "" && range[2] !== "" ? Math.min(Number(range[2]), size - 1) : size - 1;
      if (start >= size || start > end) return { status: 416, headers: { "Content-Range": `bytes */${size}` }, body: "" };
      const length = end - start + 1;
      return { status: 206, headers: { ...headers, "Content-Range": `bytes ${start}-${end}/${size}`, "Content-Length": String(length) }, file: { path: made.file, start, end } };
    }
    if (size === 0) return { status: 200, headers: { ...headers, "Content-Length": "0" }, body: "" };
    return { status: 200, headers: { ...headers, "Content-Length": String(size) }, file: { path: made.file } };
  }

  // Without a token of their own: stored files (their addresses go into <img> and
  // <video>), and the film upload of a render job (its address is its key).
  const open = [
    ["GET", "/files/:id", serveFile],
    ["HEAD", "/files/:id", serveFile],
    [
      "PUT",
      "/upload/render/:id/:key",
      (ctx) => {
        const job = jobs.get(ctx.params.id);
        if (!job || job.uploadKey !== ctx.params.key) return notFound("上传地址");
        if (ctx.size === 0) return badRequest("成片为空");
        job.filmFile = ctx.keep().file;
        job.film_type = String(ctx.req.headers["content-type"] ?? "");
        return { status: 200, body: { ok: true } };
      },
    ],
  ];

  /**
   * The generation jobs the service has, newest first: each render job (a
   * film, "queued" while it waits for a computer, "rendering" once one took
   * it) and each generation call of a run. They are live only while that
   * work really runs, so the library's count of live ones follows it.
   */
  function generationJobs() {
    const renderStatus = { queued: "queued", claimed: "rendering" };
    const films = [...jobs.values()].map((j) => ({
      id: j.film_id,
      kind: "film",
      title: j.title,
      status: renderStatus[j.status] ?? j.status,
      stage: j.status === "queued" ? "等待电脑合成" : (j.stage ?? ""),
      progress: j.status === "done" ? 1 : (j.progress ?? 0),
      ...(j.asset_id ? { asset_id: j.asset_id } : {}),
      ...(j.error ? { error: j.error } : {}),
      created_at: j.created_at,
    }));
    const generated = [...calls.values()].map((c) => ({
      id: c.id,
      kind: c.kind,
      title: `${templates.get(runs.get(c.run_id)?.template_id)?.name ?? ""}：${c.node}`,
      status: c.status,
      progress: c.status === "done" ? 1 : 0,
      run_id: c.run_id,
      ...(c.error ? { error: c.error } : {}),
      created_at: c.created_at,
    }));
    return [...films, ...generated].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
  }

  return { authed, open, state: { templates, runs, calls, jobs, heartbeats, queueSampleJob, recordOf }, generationJobs };
}
