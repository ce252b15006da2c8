// The GEO settings: our brand, competitors, core claims, platforms, schedule and region.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import type { GeoSettings } from "../../api/types";
import { Icon } from "../../app/icons";
import { cacheSet, useCachedQuery } from "../../lib/queryCache";
import { toast } from "../../lib/toast";
import { Button } from "../../ui/Busy";
import { Skeleton, TagChip, TextInput } from "../../ui/controls";
import { Tooltip } from "../../ui/Tooltip";
import { addChips, chosenPlatforms, cleanClaims, normaliseDomain, type Obj, PLATFORMS, splitChips, storedPlatforms, tagSuggestions } from "./geo";
import { MAX_COMPETITORS } from "./GeoCompetitors";
import type { GeoState } from "./geoState";
import type { Base } from "./model";

export function ChipField({
  label,
  values,
  limit,
  blanks,
  normalise,
  onChange,
  disabled,
  suggest,
  split,
}: {
  label: string;
  values: string[];
  limit: number;
  blanks?: boolean;
  normalise?: (s: string) => string;
  onChange: (v: string[]) => void;
  disabled: boolean;
  suggest?: string[];
  split?: (text: string) => string[];
}) {
  const [text, setText] = useState("");
  const [focused, setFocused] = useState(false);
  const hints = suggest && focused && values.length < limit ? tagSuggestions(suggest, values, text) : [];
  const commit = () => {
    const parts = (split ? split(text) : splitChips(text, blanks)).map((s) => (normalise ? normalise(s) : s)).filter(Boolean);
    if (parts.length) onChange(addChips(values, parts, limit));
    setText("");
  };
  return (
    <div className="kg-chipfield" role="group" aria-label={label}>
      {values.map((v) => (
        <span key={v} className="kg-chip">
          {v}
          {!disabled && (
            <button type="button" aria-label={`删除「${v}」`} onClick={() => onChange(values.filter((x) => x !== v))}>
              <Icon icon="lucide:x" width={12} height={12} />
            </button>
          )}
        </span>
      ))}
      {!disabled && values.length < limit && (
        <TextInput
          aria-label={label}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if ((e.key === "Enter" || e.key === "," || e.key === "、") && !e.nativeEvent.isComposing) {
              e.preventDefault();
              commit();
            }
          }}
          onFocus={() => setFocused(true)}
          onBlur={() => (setFocused(false), commit())}
        />
      )}
      {hints.length > 0 && (
        <div className="kg-chips" role="group" aria-label="建议标签">
          {hints.map((h) => (
            <button
              key={h}
              type="button"
              className="kg-chip"
              // Keeps the focus in the field so the typed text is not committed first.
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => (onChange(addChips(values, [h], limit)), setText(""))}
            >
              {h}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const MAX_CLAIMS = 10;

/** The settings as saved: brand trimmed, unnamed competitors dropped, claims cleaned. */
export function settingsToSave(s: GeoSettings): GeoSettings {
  return {
    ...s,
    brand: s.brand.trim(),
    competitors: s.competitors.filter((c) => c.name.trim()).map((c) => ({ ...c, name: c.name.trim() })),
    claims: cleanClaims(s.claims),
  };
}

export function SettingsView({ base, geo, readOnly }: { base: Base; geo: GeoState; readOnly: boolean }) {
  const [draft, setDraft] = useState<GeoSettings | null>(null);
  const [busy, setBusy] = useState(false);
  const [suggesting, setSuggesting] = useState(false);
  const regions = useCachedQuery<Obj[]>("regions", async () => (await api.regions.list()).regions as Obj[]);
  const s = draft ?? geo.settings;
  const autoAsked = useRef(false);
  const suggest = useCallback(
    async (silent: boolean) => {
      setSuggesting(true);
      try {
        setDraft(await api.geo.suggestSettings(base.id));
      } catch {
        if (!silent) toast.error("推荐失败");
      } finally {
        setSuggesting(false);
      }
    },
    [base.id],
  );
  useEffect(() => {
    if (readOnly || autoAsked.current || !geo.settings) return;
    if (!geo.settings.brand.trim() && geo.settings.competitors.length === 0) {
      autoAsked.current = true;
      void suggest(true);
    }
  }, [geo.settings, readOnly, suggest]);
  if (!s) return <Skeleton height={160} />;
  const edit = (patch: Partial<GeoSettings>) => setDraft({ ...s, ...patch });
  const chosen = chosenPlatforms(s.platforms);
  const toggle = (p: string) => {
    if (chosen.includes(p)) {
      if (chosen.length === 1) return toast.warning("至少选一个");
      edit({ platforms: storedPlatforms(chosen.filter((x) => x !== p)) });
    } else edit({ platforms: storedPlatforms([...chosen, p]) });
  };
  const save = async () => {
    if (!draft) return;
    setBusy(true);
    try {
      const saved = await api.geo.saveSettings(base.id, settingsToSave(draft));
      geo.setSettings(saved);
      cacheSet(`knowledge:geo:${base.id}`, { ...(geo.overview ?? {}), schedule: saved.schedule });
      setDraft(null);
      toast.success("已保存");
    } catch {
      toast.error("保存失败");
    } finally {
      setBusy(false);
    }
  };
  const regionList = regions.data ?? [];
  const regionOptions = [...regionList.map((r) => ({ value: String(r.code ?? r.key ?? r.id ?? ""), label: String(r.name ?? r.label ?? r.code ?? "") }))];
  if (s.region && !regionOptions.some((o) => o.value === s.region)) regionOptions.push({ value: s.region, label: s.region });
  const full = s.competitors.length >= MAX_COMPETITORS;
  return (
    <section className="kg-section kg-form" aria-label="设置">
      <h4>
        我方{" "}
        {!readOnly && (
          <Button size="sm" variant="ghost" loading={suggesting} onClick={() => void suggest(false)}>
            AI 推荐
          </Button>
        )}
      </h4>
      <label>
        品牌
        <TextInput value={s.brand} disabled={readOnly} onChange={(e) => edit({ brand: e.target.value })} />
      </label>
      <div>
        别名
        <ChipField label="别名" values={s.aliases} limit={10} disabled={readOnly} onChange={(aliases) => edit({ aliases })} />
      </div>
      <div>
        官网域名
        <ChipField label="官网域名" values={s.domains} limit={10} blanks normalise={normaliseDomain} disabled={readOnly} onChange={(domains) => edit({ domains })} />
      </div>
      <h4>
        竞品 <span className="kg-muted">{s.competitors.length} / {MAX_COMPETITORS}</span>
      </h4>
      {s.competitors.map((c, i) => {
        const set = (patch: Partial<(typeof s.competitors)[number]>) => edit({ competitors: s.competitors.map((x, j) => (j === i ? { ...x, ...patch, source: "user" } : x)) });
        return (
          <div key={i} className="kg-competitor">
            <TextInput aria-label={`竞品 ${i + 1}`} value={c.name} disabled={readOnly} onChange={(e) => set({ name: e.target.value })} />
            <TagChip color={c.source === "ai" ? "blue" : undefined}>{c.source === "ai" ? "AI" : "手动"}</TagChip>
            <ChipField label="别名" values={c.aliases} limit={10} disabled={readOnly} onChange={(aliases) => set({ aliases })} />
            <ChipField label="域名" values={c.domains} limit={10} blanks normalise={normaliseDomain} disabled={readOnly} onChange={(domains) => set({ domains })} />
            {!readOnly && (
              <Button size="icon-sm" variant="ghost" aria-label="删除竞品" onClick={() => edit({ competitors: s.competitors.filter((_, j) => j !== i) })}>
                <Icon icon="lucide:trash-2" width={14} height={14} />
              </Button>
            )}
          </div>
        );
      })}
      {!readOnly && (
        <Tooltip text={full ? `最多 ${MAX_COMPETITORS} 个` : ""}>
          <span>
            <Button size="sm" variant="outline" disabled={full} onClick={() => edit({ competitors: [...s.competitors, { name: "", aliases: [], domains: [], source: "user" }] })}>
              添加竞品
            </Button>
          </span>
        </Tooltip>
      )}
      <h4>
        核心说法 <span className="kg-muted">{s.claims.length} / {MAX_CLAIMS}</span>
      </h4>
      <ol>
        {s.claims.map((c, i) => (
          <li key={i}>
            <TextInput aria-label={`核心说法 ${i + 1}`} maxLength={60} value={c} disabled={readOnly} onChange={(e) => edit({ claims: s.claims.map((x, j) => (j === i ? e.target.value : x)) })} />
          </li>
        ))}
      </ol>
      {!readOnly && (
        <Tooltip text={s.claims.length >= MAX_CLAIMS ? `最多 ${MAX_CLAIMS} 条` : ""}>
          <span>
            <Button size="sm" variant="outline" disabled={s.claims.length >= MAX_CLAIMS} onClick={() => edit({ claims: [...s.claims, ""] })}>
              添加核心说法
            </Button>
          </span>
        </Tooltip>
      )}
      <h4>平台</h4>
      <div className="kg-chips" role="group" aria-label="平台">
        {PLATFORMS.map(([p, label]) => (
          <button key={p} type="button" className="chip" aria-pressed={chosen.includes(p)} disabled={readOnly} onClick={() => toggle(p)}>
            {label}
          </button>
        ))}
      </div>
      <h4>定时检测</h4>
      <div className="kg-chips" role="group" aria-label="定时检测">
        {(
          [
            ["off", "关"],
            ["weekly", "每周"],
            ["daily", "每天"],
          ] as const
        ).map(([v, label]) => (
          <button key={v} type="button" className="chip" aria-pressed={s.schedule === v} disabled={readOnly} onClick={() => edit({ schedule: v })}>
            {label}
          </button>
        ))}
      </div>
      <label>
        地区
        <select value={s.region} disabled={readOnly} onChange={(e) => edit({ region: e.target.value })}>
          <option value="">不限</option>
          {regionOptions.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      {!readOnly && (
        <div className="kg-row-end">
          <Button variant="outline" disabled={!draft} onClick={() => setDraft(null)}>
            取消
          </Button>
          <Button loading={busy} disabled={!draft} onClick={() => void save()}>
            保存
          </Button>
        </div>
      )}
    </section>
  );
}
