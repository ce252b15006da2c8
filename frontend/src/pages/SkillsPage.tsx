// The skills page: the user's skills and the recommended ones by category,
// with the skill dialog for creating, editing, adding and unsubscribing.
import { useEffect, useMemo, useState } from "react";
import { api } from "../api";
import { useAuth } from "../app/auth";
import { Icon } from "../app/icons";
import { useOutputPane } from "../app/outputPane";
import { ApiError } from "../lib/errors";
import { hasPermission } from "../lib/permissions";
import { cacheGet, cacheSet, useCachedQuery } from "../lib/queryCache";
import { toast } from "../lib/toast";
import { Button } from "../ui/Busy";
import { CardGrid } from "../ui/CardGrid";
import { CategoryChips, TagChip } from "../ui/controls";
import { ConfirmDialog } from "../ui/Dialogs";
import { Modal } from "../ui/Modal";
import { Select } from "../ui/Select";
import { useScrollMemoryRef } from "./scroll";
import { LabelEditor } from "./skills/components";
import {
  CATEGORIES,
  type PlatformLabels,
  type RawSkill,
  SKILLS_CACHE_KEY,
  SKILLS_MARKET_CACHE_KEY,
  type Skill,
  cardChips,
  categoryIcon,
  composeTags,
  normaliseSkill,
  recommended,
  skillMatches,
} from "./skills/model";
import "./skills/skills.css";

export { SKILLS_CACHE_KEY, SKILLS_MARKET_CACHE_KEY };

type Tab = "mine" | "recommended";

const fetchMine = () => api.skills.list() as unknown as Promise<RawSkill[]>;
const fetchMarket = () => api.skills.market() as unknown as Promise<RawSkill[]>;

/** Platform code → label from the platform catalog, shared with the other pages through the cache. */
export function usePlatformLabels(): PlatformLabels {
  const q = useCachedQuery<{ code?: string; name?: string }[]>("platforms:list", () => api.platforms.list() as Promise<{ code?: string; name?: string }[]>);
  return useMemo(() => new Map((q.data ?? []).filter((p) => p.code).map((p) => [p.code as string, p.name ?? (p.code as string)])), [q.data]);
}

/** The user's skills normalised, for the pickers of other pages. */
export function useMySkills(): { skills: Skill[]; loading: boolean } {
  const platforms = usePlatformLabels();
  const q = useCachedQuery<RawSkill[]>(SKILLS_CACHE_KEY, () => fetchMine());
  const skills = useMemo(() => (q.data ?? []).map((r) => normaliseSkill(r, "mine", platforms)), [q.data, platforms]);
  return { skills, loading: q.loading };
}


const updateList = (key: string, fn: (list: RawSkill[]) => RawSkill[]) => cacheSet(key, fn(cacheGet<RawSkill[]>(key) ?? []));
const replaceIn = (list: RawSkill[], raw: RawSkill) => list.map((s) => (s.id === raw.id ? raw : s));
const putFirst = (list: RawSkill[], raw: RawSkill) => (list.some((s) => s.id === raw.id) ? replaceIn(list, raw) : [raw, ...list]);

function SkillDialog(props: {
  skill: Skill | null;
  canWrite: boolean;
  platforms: PlatformLabels;
  onClose: () => void;
  onAdd: (s: Skill) => Promise<boolean>;
}) {
  const { skill, canWrite, platforms } = props;
  const editing = !skill || (skill.editable && skill.source === "mine");
  const [name, setName] = useState(skill?.name ?? "");
  const [category, setCategory] = useState<string>(skill?.category ?? "content");
  const [description, setDescription] = useState(skill?.description ?? "");
  const [labels, setLabels] = useState<string[]>(skill?.labels ?? []);
  const [content, setContent] = useState(skill?.content ?? "");
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState<"delete" | "unsubscribe" | null>(null);
  const save = async () => {
    if (!name.trim() || !content.trim()) return;
    const body = {
      name: name.trim(),
      description: description.trim(),
      content: content.trim(),
      tags: composeTags(category, skill?.tags ?? [], labels, platforms),
    };
    setBusy(true);
    try {
      const raw = (skill ? await api.skills.update(skill.id, body) : await api.skills.create(body)) as unknown as RawSkill;
      updateList(SKILLS_CACHE_KEY, (l) => putFirst(l, raw));
      updateList(SKILLS_MARKET_CACHE_KEY, (l) => replaceIn(l, raw));
      toast.success(skill ? "已保存" : "已创建");
      props.onClose();
    } catch {
      toast.error("保存失败");
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!skill) return;
    setBusy(true);
    try {
      if (asking === "delete") {
        await api.skills.remove(skill.id);
        updateList(SKILLS_CACHE_KEY, (l) => l.filter((s) => s.id !== skill.id));
        updateList(SKILLS_MARKET_CACHE_KEY, (l) => l.filter((s) => s.id !== skill.id));
        toast.success("已删除");
      } else {
        await api.skills.unsubscribe(skill.id);
        updateList(SKILLS_CACHE_KEY, (l) => l.filter((s) => s.id !== skill.id));
        updateList(SKILLS_MARKET_CACHE_KEY, (l) => l.map((s) => (s.id === skill.id ? { ...s, subscribed: false, usable: false } : s)));
        toast.success("已取消订阅");
      }
      props.onClose();
    } catch {
      toast.error(asking === "delete" ? "删除失败" : "取消订阅失败");
      setBusy(false);
      setAsking(null);
    }
  };
  const title = !skill ? "新建技能" : editing ? "编辑技能" : skill.name;
  const canUnsubscribe = !!skill && skill.source === "mine" && skill.subscribed && !skill.fromOwner && !skill.editable && canWrite;
  return (
    <Modal title={title} busy={busy} onCancel={props.onClose} className="skill-dialog">
      <h2 className="modal-title">
        {title}
        {skill?.official && !editing && <TagChip color="blue">官方</TagChip>}
      </h2>
      {editing ? (
        <>
          <label className="form-field">
            <span>名称</span>
            <input className="text-input" aria-label="名称" placeholder="小红书种草笔记" value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="form-field">
            <span>分类</span>
            <Select label="分类" value={category} options={CATEGORIES.map((c) => ({ value: c.id, label: c.label }))} onChange={setCategory} />
          </div>
          <label className="form-field">
            <span>一句话说明</span>
            <input
              className="text-input"
              aria-label="一句话说明"
              placeholder="按品牌语调写小红书图文，自动配 3 个话题标签"
              value={description}
              onChange={(e) => setDescription(e.target.value)}
            />
          </label>
          <div className="form-field">
            <span>标签</span>
            <LabelEditor labels={labels} onChange={setLabels} />
          </div>
          <label className="form-field">
            <span>正文</span>
            <textarea
              className="text-input text-area"
              aria-label="正文"
              rows={14}
              placeholder={"# 技能名\n\n先做什么，再做什么，什么不做。"}
              value={content}
              onChange={(e) => setContent(e.target.value)}
            />
          </label>
        </>
      ) : (
        <div className="skill-readonly">
          {skill?.description && <p>{skill.description}</p>}
          <div className="skill-chips">
            {skill?.labels.map((l) => (
              <TagChip key={l}>{l}</TagChip>
            ))}
          </div>
          {skill?.updatedAt && <p className="settings-muted">{`更新于 ${skill.updatedAt.slice(0, 10)}`}</p>}
        </div>
      )}
      <div className="modal-actions">
        {skill && editing && (
          <Button variant="danger" disabled={busy} onClick={() => setAsking("delete")}>
            删除
          </Button>
        )}
        {canUnsubscribe && (
          <Button variant="outline" disabled={busy} onClick={() => setAsking("unsubscribe")}>
            取消订阅
          </Button>
        )}
        <Button variant="outline" disabled={busy} onClick={props.onClose}>
          {editing || skill?.source === "recommended" ? "取消" : "关闭"}
        </Button>
        {editing && (
          <Button disabled={!name.trim() || !content.trim()} loading={busy} onClick={() => void save()}>
            保存
          </Button>
        )}
        {skill && skill.source === "recommended" && canWrite && (
          <Button
            disabled={skill.added}
            loading={busy}
            onClick={async () => {
              setBusy(true);
              if (await props.onAdd(skill)) props.onClose();
              else setBusy(false);
            }}
          >
            {skill.added ? "已添加" : "添加到我的技能"}
          </Button>
        )}
      </div>
      <ConfirmDialog
        open={asking !== null}
        title={asking === "delete" ? "删除技能" : "取消订阅"}
        message={asking === "delete" ? `删除「${skill?.name}」，不可恢复。` : `取消订阅「${skill?.name}」？`}
        confirmText={asking === "delete" ? "删除" : "取消订阅"}
        danger={asking === "delete"}
        loading={busy}
        onCancel={() => setAsking(null)}
        onConfirm={() => void remove()}
      />
    </Modal>
  );
}

function SkillCard({ skill, canWrite, onOpen, onAdd }: { skill: Skill; canWrite: boolean; onOpen: () => void; onAdd: () => void }) {
  return (
    <div className="skill-card" role="article" aria-label={skill.name} tabIndex={0} onClick={onOpen} onKeyDown={(e) => e.key === "Enter" && onOpen()}>
      <div className="skill-card-head">
        <span className="skill-icon" aria-label={CATEGORIES.find((c) => c.id === skill.category)?.label}>
          <Icon icon={categoryIcon(skill.category)} width={18} height={18} />
        </span>
        <strong>{skill.name}</strong>
        {skill.official && <TagChip color="blue">官方</TagChip>}
        {skill.source === "recommended" && canWrite && (
          <Button
            size="sm"
            variant="outline"
            disabled={skill.added}
            onClick={(e) => {
              e.stopPropagation();
              onAdd();
            }}
          >
            {skill.added ? "已添加" : "添加"}
          </Button>
        )}
      </div>
      {skill.description && <p className="skill-description">{skill.description}</p>}
      <div className="skill-chips">
        {cardChips(skill).map((c) => (
          <TagChip key={c}>{c}</TagChip>
        ))}
      </div>
      <div className="skill-card-foot">
        {skill.source === "mine" && skill.subscribed && !skill.editable && <span>已订阅</span>}
        {skill.source === "recommended" && <span>{`${skill.subscribers} 人添加`}</span>}
      </div>
    </div>
  );
}

export default function SkillsPage() {
  const { user } = useAuth();
  const pane = useOutputPane();
  const scrollRef = useScrollMemoryRef("skills");
  const canWrite = hasPermission(user, "skill.write");
  const platforms = usePlatformLabels();
  const mine = useCachedQuery<RawSkill[]>(SKILLS_CACHE_KEY, () => fetchMine());
  const market = useCachedQuery<RawSkill[]>(SKILLS_MARKET_CACHE_KEY, () => fetchMarket());
  const [tab, setTab] = useState<Tab>("mine");
  const [category, setCategory] = useState("");
  const [search, setSearch] = useState("");
  const [open, setOpen] = useState<{ skill: Skill | null } | null>(null);
  const { setDoc } = pane;
  useEffect(() => setDoc(null), [setDoc]);

  const current = tab === "mine" ? mine : market;
  const list = useMemo(() => {
    const all = (current.data ?? []).map((r) => normaliseSkill(r, tab, platforms));
    return tab === "recommended" ? recommended(all) : all;
  }, [current.data, tab, platforms]);
  const shown = list.filter((s) => (!category || s.category === category) && skillMatches(s, search));

  const add = async (skill: Skill): Promise<boolean> => {
    try {
      const raw = (await api.skills.subscribe(skill.id, skill.price)) as unknown as RawSkill;
      updateList(SKILLS_MARKET_CACHE_KEY, (l) => replaceIn(l, raw));
      updateList(SKILLS_CACHE_KEY, (l) => putFirst(l, raw));
      toast.success("已添加");
      return true;
    } catch (err) {
      toast.error("添加失败");
      if (err instanceof ApiError && err.status === 409) void market.refresh();
      return false;
    }
  };
  const resetFilters = () => {
    setCategory("");
    setSearch("");
  };
  const newButton = canWrite && (
    <Button onClick={() => setOpen({ skill: null })}>
      <Icon icon="lucide:sparkles" width={14} height={14} /> 新建技能
    </Button>
  );

  const filtered = Boolean(category || search.trim());
  const body = (
    <CardGrid
      query={current}
      className="skill-grid"
      skeletonHeight={120}
      nothing={
        shown.length === 0 && !filtered
          ? { icon: "lucide:sparkles", title: tab === "mine" ? "还没有技能" : "暂时没有推荐", action: tab === "mine" ? newButton : undefined }
          : null
      }
      noMatch={{
        title: search.trim() ? "没有匹配的技能" : "这一类还没有技能",
        reset: search.trim() ? "清除筛选" : "看全部",
        onReset: resetFilters,
      }}
      items={shown}
      card={(s) => <SkillCard key={s.id} skill={s} canWrite={canWrite} onOpen={() => setOpen({ skill: s })} onAdd={() => void add(s)} />}
    />
  );

  return (
    <section className="skills-page" aria-label="技能" ref={scrollRef}>
      <header className="skills-head">
        <h2>技能</h2>
        <input className="text-input" aria-label="搜索" placeholder="搜索" value={search} onChange={(e) => setSearch(e.target.value)} />
        {newButton}
      </header>
      <div className="skills-tabs" role="tablist">
        {(
          [
            ["mine", "我的技能"],
            ["recommended", "推荐"],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            onClick={() => {
              setTab(id);
              setCategory("");
            }}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="skills-categories">
        <CategoryChips categories={CATEGORIES} value={category} onChange={setCategory} />
      </div>
      {body}
      {open && <SkillDialog skill={open.skill} canWrite={canWrite} platforms={platforms} onClose={() => setOpen(null)} onAdd={add} />}
    </section>
  );
}
