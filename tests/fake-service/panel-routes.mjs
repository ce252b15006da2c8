// Built-in answers of the data panels and datasets: a task's panel layout with
// its system items, account tables that sort and page, records, trends, the
// employee panel summary and account card, and datasets whose rows are
// searched, filtered, sorted, paged, exported and deleted. Changes live in
// `state.panels` (per owner), so a test can start over with `delete state.panels`.
import { authed, notFound } from "./routes.mjs";

const day = (offset) => {
  const d = new Date();
  d.setDate(d.getDate() - offset);
  return d.toISOString().slice(0, 10);
};

const ACCOUNT_COLUMNS = [
  { key: "followers", title: "粉丝", hint: "" },
  { key: "views", title: "播放", hint: "" },
  { key: "likes", title: "获赞", hint: "" },
];

function accountRows() {
  const cell = (value, delta, extra = {}) => ({ value, delta, ...extra });
  return [
    {
      employee: { id: "emp_demo", name: "运营-小柯" },
      platform: { code: "xiaohongshu", name: "小红书" },
      status: "正常",
      data_at: new Date().toISOString(),
      cells: { followers: cell(1200, 30, { day: day(1) }), views: cell(52_000, 800), likes: cell(300, 0, { alt: true }) },
    },
    {
      employee: { id: "emp_b", name: "运营-小北" },
      platform: { code: "douyin", name: "抖音" },
      status: "限流",
      data_at: new Date().toISOString(),
      cells: { followers: cell(150_000_000, -20), views: cell(900, 12), likes: cell(4100, 5) },
    },
    {
      employee: { id: "emp_c", name: "运营-小西" },
      platform: { code: "bilibili", name: "哔哩哔哩" },
      status: "正常",
      data_at: `${day(6)}T08:00:00Z`,
      cells: { followers: cell(40, 1), views: cell(12_345, null), likes: cell(20, 2) },
    },
    {
      employee: { id: "emp_d", name: "运营-小南" },
      platform: { code: "weibo", name: "微博" },
      status: "掉登录",
      data_at: new Date().toISOString(),
      cells: {},
    },
  ];
}

function accountTable(rows) {
  return {
    columns: ACCOUNT_COLUMNS,
    rows,
    total: rows.length,
    total_row: { followers: { value: 150_001_240, delta: 11 }, views: { value: 65_245, delta: 820 }, likes: { value: 4420, delta: 7 } },
  };
}

/** Rows sorted by a cell (missing values last), then paged. */
function pagedAccounts(all, query) {
  let rows = [...all];
  const key = query.get("sort");
  if (key) {
    const desc = query.get("desc") !== "false";
    const v = (r) => r.cells?.[key]?.value;
    rows.sort((a, b) => {
      const x = v(a);
      const y = v(b);
      if (x === undefined || x === null) return 1;
      if (y === undefined || y === null) return -1;
      return desc ? y - x : x - y;
    });
  }
  const offset = Number(query.get("offset") ?? 0);
  const limit = Number(query.get("limit") ?? 10);
  return { ...accountTable(rows.slice(offset, offset + limit)), total: all.length };
}

const SYSTEM_NAMES = {
  attention: "待处理",
  core: "核心指标",
  accounts: "账号数据",
  works: "作品与发布",
  records: "其它记录",
  trend: "趋势",
  notes: "备注",
  outputs: "产出",
  params: "参数",
};

function seedLayout() {
  const system = (id) => ({ id, kind: "system", name: SYSTEM_NAMES[id], placed_by: "ai", created_by: "system", updated_at: new Date().toISOString() });
  return {
    items: [
      system("attention"),
      system("core"),
      system("accounts"),
      { id: "ds_sales", kind: "dataset", name: "销售明细", dataset: "sales", placed_by: "ai", created_by: "ai", updated_at: new Date().toISOString() },
      system("works"),
      system("records"),
      system("trend"),
      { id: "pn_watch", kind: "panel", name: "竞品观察", placed_by: "user", created_by: "user", updated_at: new Date().toISOString() },
      system("notes"),
      system("outputs"),
      system("params"),
    ],
    removed: [],
  };
}

const CORE = [
  { key: "views", title: "播放", value: 65_245, unit: "", delta: 820, focus: true },
  { key: "followers", title: "粉丝", value: 1200, unit: "", delta: 30, platform: { name: "小红书" }, employee: { id: "emp_demo", name: "运营-小柯" } },
  { key: "ctr", title: "点击率", value: 4.2, unit: "%", delta: -0.3 },
  { key: "orders", title: "订单", value: 56, unit: "单", delta: 4 },
  { key: "gmv", title: "成交额", value: 128_000, unit: "元", delta: 9000 },
];

const ATTENTION = [
  { kind: "account", text: "微博账号掉登录了", at: new Date().toISOString(), target: { type: "employee", employee_id: "emp_d", platform: "weibo" } },
  { kind: "link", text: "新品笔记被推荐", at: new Date().toISOString(), target: { type: "url", url: "https://example.com/note/1" } },
];

function records(kind, tag) {
  if (kind === "works") {
    return [1, 2, 3, 4, 5, 6, 7].map((n) => ({
      id: `w${n}`,
      title: `春季新品笔记 ${n}`,
      url: `https://example.com/works/${n}`,
      platform: { name: "小红书" },
      employee: { name: "运营-小柯" },
      project: { id: "prj_demo", name: "小红书新品推广" },
      status: n === 1 ? "审核中" : "已发布",
      state: n === 1 ? "pending" : "ok",
      time: `${day(n)}T09:3${n}:00Z`,
      numbers: [
        { key: "views", title: "阅读", value: 1000 * n },
        { key: "likes", title: "点赞", value: 10 * n },
      ],
    }));
  }
  const all = [
    { id: "o1", title: "竞品 A 降价", tags: ["竞品"], time: `${day(1)}T10:00:00Z`, numbers: [] },
    { id: "o2", title: "用户反馈：包装", tags: ["反馈"], time: `${day(2)}T11:00:00Z`, numbers: [] },
  ];
  return tag ? all.filter((r) => r.tags.includes(tag)) : all;
}

function trend(metric) {
  const x = [6, 5, 4, 3, 2, 1, 0].map(day);
  const base = metric === "followers" ? 1000 : 5000;
  return { x, values: x.map((_, i) => base + i * 137 + (i % 2) * 400), title: metric === "followers" ? "粉丝" : "播放", unit: "" };
}

// Datasets

const SALES_COLUMNS = [
  { key: "day", title: "日期", type: "date" },
  { key: "product", title: "产品", type: "text" },
  { key: "region", title: "区域", type: "tag" },
  { key: "amount", title: "金额", type: "money" },
  { key: "units", title: "件数", type: "number" },
  { key: "rate", title: "转化率", type: "percent" },
  { key: "target", title: "目标", type: "number" },
  { key: "stage", title: "阶段", type: "text" },
  { key: "open", title: "开", type: "number" },
  { key: "high", title: "高", type: "number" },
  { key: "low", title: "低", type: "number" },
  { key: "close", title: "收", type: "number" },
  { key: "link", title: "链接", type: "url" },
];

const PRODUCTS = ["面霜", "精华", "口红", "眼影", "香水", "防晒", "面膜", "洁面", "乳液", "粉底", "卸妆", "喷雾"];
const REGIONS = ["华东", "华南", "华北"];
const STAGES = ["线索", "意向", "成交"];

function salesRows() {
  return PRODUCTS.map((product, i) => {
    const open = 100 + i * 3;
    return {
      _key: `s${i + 1}`,
      day: day(i),
      product,
      region: [REGIONS[i % 3]],
      amount: 1000 + ((i * 7919) % 5000),
      units: 10 + ((i * 37) % 90),
      rate: 1.5 + (i % 5) * 0.75,
      target: i === 0 ? 0 : 100,
      stage: STAGES[i % 3],
      open,
      high: open + 8,
      low: open - 6,
      close: open + (i % 2 ? 4 : -3),
      link: `https://example.com/p/${i + 1}`,
      _batch: i < 6 ? 2 : 1,
    };
  });
}

const SALES_VIEWS = [
  { type: "table", title: "销售明细", y: ["day", "product", "nope", "amount", "units", "rate"] },
  { type: "trend", title: "金额走势", x: "day", y: ["amount", "units"] },
  { type: "bar", title: "件数排行", label: "product", y: ["units"] },
  { type: "pie", title: "区域占比", label: "region", value: "amount" },
  { type: "funnel", title: "转化漏斗", label: "stage", value: "units" },
  { type: "rank", title: "产品排名", label: "product", value: "amount" },
  { type: "progress", title: "目标进度", label: "product", value: "units", target: "target" },
  { type: "timeline", title: "上新时间线", label: "product", time: "day" },
  { type: "kanban", title: "阶段看板", label: "product", group: "stage" },
  { type: "kline", title: "价格走势", x: "day", ohlc: ["open", "high", "low", "close"] },
];

function seedDatasets() {
  return [
    {
      key: "sales",
      title: "销售明细",
      row_count: 12,
      columns: SALES_COLUMNS,
      time_field: "day",
      views: SALES_VIEWS,
      updated_at: new Date().toISOString(),
      rows: salesRows(),
    },
    {
      key: "watch",
      title: "竞品动态",
      row_count: 2,
      panel: "pn_watch",
      columns: [
        { key: "at", title: "时间", type: "datetime" },
        { key: "brand", title: "品牌", type: "text" },
        { key: "note", title: "动态", type: "text" },
      ],
      views: [],
      updated_at: new Date().toISOString(),
      rows: [
        { _key: "w1", at: `${day(1)}T08:00:00Z`, brand: "品牌 A", note: "降价 10%" },
        { _key: "w2", at: `${day(2)}T08:00:00Z`, brand: "品牌 B", note: "新品上市" },
      ],
    },
    { key: "empty", title: "空表", row_count: 0, columns: [{ key: "a", title: "A" }], views: [], rows: [] },
  ];
}

const NUMERIC = new Set(["number", "money", "percent"]);

function matches(row, filter, columns) {
  const col = columns.find((c) => c.key === filter.col);
  const v = row[filter.col];
  const empty = v === null || v === undefined || v === "" || (Array.isArray(v) && v.length === 0);
  if (filter.op === "empty") return empty;
  if (filter.op === "not_empty") return !empty;
  const numeric = col && NUMERIC.has(col.type);
  const a = numeric ? Number(v) : String(Array.isArray(v) ? v.join("、") : (v ?? ""));
  const b = numeric ? Number(filter.value) : String(filter.value ?? "");
  switch (filter.op) {
    case "contains":
      return String(a).includes(String(b));
    case "eq":
      return a === b;
    case "ne":
      return a !== b;
    case "gt":
      return a > b;
    case "gte":
      return a >= b;
    case "lt":
      return a < b;
    case "lte":
      return a <= b;
    default:
      return true;
  }
}

function selectRows(ds, query) {
  let rows = [...ds.rows];
  if (query.get("latest") === "1") {
    const newest = Math.max(...rows.map((r) => r._batch ?? 0));
    rows = rows.filter((r) => (r._batch ?? 0) === newest);
  }
  const q = query.get("q");
  if (q) rows = rows.filter((r) => Object.entries(r).some(([k, v]) => !k.startsWith("_") && String(v).includes(q)));
  let filters = [];
  try {
    filters = JSON.parse(query.get("filters") ?? "[]");
  } catch {
    filters = [];
  }
  for (const f of Array.isArray(filters) ? filters : []) rows = rows.filter((r) => matches(r, f, ds.columns));
  const sort = query.get("sort");
  if (sort) {
    const desc = query.get("order") === "desc";
    rows.sort((a, b) => {
      const x = a[sort];
      const y = b[sort];
      const c = typeof x === "number" && typeof y === "number" ? x - y : String(x ?? "").localeCompare(String(y ?? ""));
      return desc ? -c : c;
    });
  }
  return rows;
}

const publicRow = (r) => Object.fromEntries(Object.entries(r).filter(([k]) => k !== "_batch"));

function csvOf(ds, rows) {
  const cell = (v) => {
    const text = Array.isArray(v) ? v.join("、") : String(v ?? "");
    return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  return [ds.columns.map((c) => cell(c.title)).join(","), ...rows.map((r) => ds.columns.map((c) => cell(r[c.key])).join(","))].join("\n") + "\n";
}

/** The panel records of one owner, made on first use. */
function ownerOf(state, base) {
  state.panels ??= new Map();
  if (!state.panels.has(base)) {
    state.panels.set(base, { layout: seedLayout(), datasets: seedDatasets(), accounts: accountRows(), focus: ["views"] });
  }
  return state.panels.get(base);
}

export function panelRoutes() {
  const bases = ["/api/projects/:id", "/api/employees/:id"];
  const baseOf = (ctx) => (ctx.url.pathname.startsWith("/api/projects/") ? `/api/projects/${ctx.params.id}` : `/api/employees/${ctx.params.id}`);
  const owner = (ctx) => ownerOf(ctx.state, baseOf(ctx));
  const layout = (ctx) => {
    const o = owner(ctx);
    return {
      ...o.layout,
      focus: { user: o.focus },
      attention: { items: ATTENTION, total: ATTENTION.length },
      core: CORE.map((c) => ({ ...c, focus: o.focus.includes(c.key) })),
      accounts: accountTable(o.accounts),
      trend: [
        { key: "views", title: "播放" },
        { key: "followers", title: "粉丝" },
      ],
    };
  };
  const dataset = (ctx) => owner(ctx).datasets.find((d) => d.key === ctx.params.key);
  const item = (ctx) => owner(ctx).layout.items.find((i) => i.id === ctx.params.item);

  const list = [
    ["GET", "/api/projects/:id/panel", layout],
    ["GET", "/api/projects/:id/panel/accounts", (ctx) => pagedAccounts(owner(ctx).accounts, ctx.query)],
    ["GET", "/api/employees/:id/panel/accounts", (ctx) => pagedAccounts(owner(ctx).accounts.slice(0, 3), ctx.query)],
    ["GET", "/api/projects/:id/panel/trend", (ctx) => trend(ctx.query.get("metric"))],
    ["GET", "/api/employees/:id/panel/trend", (ctx) => trend(ctx.query.get("metric"))],
    ["GET", "/api/projects/:id/panel/attention", () => ({ items: ATTENTION, total: ATTENTION.length })],
    [
      "GET",
      "/api/projects/:id/records",
      (ctx) => {
        const kind = ctx.query.get("kind") ?? "works";
        const all = records(kind, ctx.query.get("tag"));
        const offset = Number(ctx.query.get("offset") ?? 0);
        const limit = Number(ctx.query.get("limit") ?? 5);
        return { items: all.slice(offset, offset + limit), total: all.length, platforms: [], tags: kind === "other" ? ["竞品", "反馈"] : [] };
      },
    ],
    [
      "GET",
      "/api/employees/:id/records",
      (ctx) => {
        const all = records("works");
        const offset = Number(ctx.query.get("offset") ?? 0);
        const limit = Number(ctx.query.get("limit") ?? 5);
        return { items: all.slice(offset, offset + limit), total: all.length, platforms: [{ code: "xiaohongshu", name: "小红书", account: "kavro_demo" }], tags: [] };
      },
    ],
    [
      "PUT",
      "/api/projects/:id/focus",
      (ctx) => {
        const o = owner(ctx);
        const metric = String(ctx.json?.metric ?? "");
        o.focus = ctx.json?.pinned ? [...new Set([...o.focus, metric])] : o.focus.filter((k) => k !== metric);
        return { focus: { user: o.focus } };
      },
    ],
    [
      "POST",
      "/api/projects/:id/panel/items/:item/move",
      (ctx) => {
        const o = owner(ctx);
        const visible = Array.isArray(ctx.json?.visible) ? ctx.json.visible : [];
        const at = visible.indexOf(ctx.params.item);
        const other = visible[ctx.json?.dir === "up" ? at - 1 : at + 1];
        const items = o.layout.items;
        const i = items.findIndex((x) => x.id === ctx.params.item);
        const j = items.findIndex((x) => x.id === other);
        if (at < 0 || i < 0 || j < 0) return { status: 400, body: { error: "无法移动" } };
        [items[i], items[j]] = [items[j], items[i]];
        items[j].placed_by = "user";
        return layout(ctx);
      },
    ],
    [
      "DELETE",
      "/api/projects/:id/panel/items/:item",
      (ctx) => {
        const o = owner(ctx);
        const it = item(ctx);
        if (!it) return notFound("面板");
        const at = o.layout.items.indexOf(it);
        o.layout.items.splice(at, 1);
        if (it.kind === "system") o.layout.removed.push({ id: it.id, name: it.name, at });
        return layout(ctx);
      },
    ],
    [
      "POST",
      "/api/projects/:id/panel/items/:item/restore",
      (ctx) => {
        const o = owner(ctx);
        const gone = o.layout.removed.find((r) => r.id === ctx.params.item);
        if (!gone) return notFound("面板");
        o.layout.removed = o.layout.removed.filter((r) => r !== gone);
        const { at, ...rest } = gone;
        o.layout.items.splice(Math.min(at, o.layout.items.length), 0, { ...rest, kind: "system", placed_by: "ai", created_by: "system" });
        return layout(ctx);
      },
    ],
    [
      "POST",
      "/api/projects/:id/panel/items/:item/handback",
      (ctx) => {
        const it = item(ctx);
        if (!it) return notFound("面板");
        it.placed_by = "ai";
        return layout(ctx);
      },
    ],
    [
      "POST",
      "/api/projects/:id/panel/panels",
      (ctx) => {
        const o = owner(ctx);
        const name = String(ctx.json?.name ?? "");
        o.layout.items.push({ id: `pn_${o.layout.items.length + 1}`, kind: "panel", name, description: String(ctx.json?.description ?? ""), placed_by: "user", created_by: "user", updated_at: new Date().toISOString() });
        return layout(ctx);
      },
    ],
    [
      "GET",
      "/api/employees/:id/panel/summary",
      (ctx) => ({ accounts: accountTable(owner(ctx).accounts.slice(0, 3)), works: true, trend: [{ key: "views", title: "播放" }] }),
    ],
    [
      "GET",
      "/api/employees/:id/accounts-card",
      (ctx) => ({
        cards: [
          {
            platform: { code: ctx.query.get("platform") || "xiaohongshu" },
            account: {
              id: "acc_demo",
              uid: "",
              nickname: "柯柯的小店",
              login_name: "kavro_demo",
              phone: "13812345678",
              verified: "个人认证",
              level: "Lv3",
              region: "浙江",
              vertical: "美妆",
              bio: "",
              avatar_url: "",
              profile_at: new Date().toISOString(),
              site_url: "https://www.example.com/u/kavro_demo",
              data_at: new Date().toISOString(),
              status: "正常",
              status_note: "近 7 天无异常",
              status_at: new Date(Date.now() - 2 * 3600_000).toISOString(),
            },
            other: [
              { key: "views_1d", label: "播放", value: 1200, range: "1d" },
              { key: "views_7d", label: "播放", value: 8800, range: "7d" },
              { key: "views_total", label: "累计播放", value: 120_000, range: "total" },
            ],
          },
        ],
      }),
    ],
    // Datasets and statistics under either owner
    ...bases.flatMap((b) => [
      [
        "GET",
        `${b}/datasets`,
        (ctx) => ({
          datasets: owner(ctx).datasets.map(({ rows, ...d }) => ({ ...d, row_count: rows.length })),
          metrics: [
            { key: "gmv", title: "成交额" },
            { key: "orders", title: "订单" },
          ],
          panel: { hide: [], order: [] },
        }),
      ],
      [
        "POST",
        `${b}/stats`,
        (ctx) => {
          const keys = Array.isArray(ctx.json?.metrics) ? ctx.json.metrics : [];
          const known = { gmv: ["成交额", "元", 128_000, 9000], orders: ["订单", "单", 56, 4] };
          const present = keys.filter((k) => known[k]);
          return {
            columns: present.map((k) => ({ key: k, title: known[k][0], unit: known[k][1] })),
            rows: [Object.fromEntries(present.flatMap((k) => [[k, known[k][2]], [`${k}_delta`, known[k][3]]]))],
          };
        },
      ],
      [
        "GET",
        `${b}/datasets/:key`,
        (ctx) => {
          const ds = dataset(ctx);
          if (!ds) return notFound("数据集");
          const rows = selectRows(ds, ctx.query);
          const size = Number(ctx.query.get("size") ?? 20);
          const pageNo = Number(ctx.query.get("page") ?? 1);
          return { title: ds.title, columns: ds.columns, rows: rows.slice((pageNo - 1) * size, pageNo * size).map(publicRow), total: rows.length };
        },
      ],
      [
        "DELETE",
        `${b}/datasets/:key/rows`,
        (ctx) => {
          const ds = dataset(ctx);
          if (!ds) return notFound("数据集");
          const keys = new Set(Array.isArray(ctx.json?.row_keys) ? ctx.json.row_keys : []);
          const before = ds.rows.length;
          ds.rows = ds.rows.filter((r) => !keys.has(r._key));
          return { deleted: before - ds.rows.length };
        },
      ],
      [
        "GET",
        `${b}/datasets/:key/export`,
        (ctx) => {
          const ds = dataset(ctx);
          if (!ds) return notFound("数据集");
          const format = ctx.query.get("format") === "xlsx" ? "xlsx" : "csv";
          const type = format === "csv" ? "text/csv; charset=utf-8" : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
          return { headers: { "Content-Type": type }, body: csvOf(ds, selectRows(ds, ctx.query)) };
        },
      ],
    ]),
  ];
  return list.map(([method, pattern, handler]) => [method, pattern, authed(handler)]);
}
