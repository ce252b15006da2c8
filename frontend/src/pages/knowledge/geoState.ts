// The GEO views' shared state: the check, answer and question records, the
// overview read again every 3 s while a check runs and every 30 s while the
// first check waits, the view filter, and the hand-over that opens one answer.
import { useCallback, useEffect, useMemo, useRef } from "react";
import { api } from "../../api";
import type { GeoSettings } from "../../api/types";
import { useCachedQuery } from "../../lib/queryCache";
import { type AnswerLike, arr, isRunning, num, type Obj, obj } from "./geo";
import { FAST_POLL_MS, SLOW_POLL_MS } from "./model";

export interface Check {
  id: string;
  status?: string;
  score?: number | null;
  platforms?: string[];
  eta?: string | null;
  error?: string | null;
  finished_at?: string | null;
  created_at?: string;
  result?: Obj | null;
}
export interface Answer extends AnswerLike {
  id: string;
  question_id?: string;
  question?: string;
  platform?: string;
  answer?: string;
  points?: { index?: number; claim?: string; status?: string; text?: string }[];
  claims?: { text?: string; about?: string; topic?: string; sentiment?: string; sources?: number[] }[];
  sentences?: { text?: string; sentiment?: string; sources?: number[] }[];
  queries?: string[];
  sources?: { index?: number; url?: string; title?: string; site?: string; domain?: string; kind?: string; owner?: string; cited?: number }[];
  citations?: { url?: string; site?: string; title?: string }[];
  evidence_key?: string;
}
export interface Question {
  id?: string;
  text: string;
  tags: string[];
  source?: string;
}

export interface GeoState {
  overview: Obj | null;
  settings: GeoSettings | null;
  questions: Question[];
  latest: Check | null;
  previous: Check | null;
  answers: Answer[];
  latestScore: number | null;
  running: boolean;
  error: unknown;
  reload: () => Promise<void>;
  reloadSettings: () => Promise<void>;
  setSettings: (s: GeoSettings) => void;
  setQuestions: (q: Question[]) => void;
  setRunning: (c: Check | null) => void;
}

/** The latest finished check of an overview and the one before it. */
export function finishedChecks(overview: Obj | null): { latest: Check | null; previous: Check | null } {
  if (!overview) return { latest: null, previous: null };
  const history = arr<Check>(overview.history).filter((h) => h.finished_at);
  const latest = obj(overview.latest) as unknown as Check;
  const latestDone = latest?.id && !isRunning(latest) && latest.finished_at ? latest : null;
  const sorted = [...history].sort((a, b) => String(a.finished_at).localeCompare(String(b.finished_at)));
  if (latestDone) {
    const prev = sorted.filter((h) => h.id !== latestDone.id && String(h.finished_at) <= String(latestDone.finished_at));
    return { latest: latestDone, previous: prev[prev.length - 1] ?? null };
  }
  return { latest: sorted[sorted.length - 1] ?? null, previous: sorted[sorted.length - 2] ?? null };
}

export function useGeoOverview(baseId: string | null, enabled: boolean, onCheckEnded: () => void): GeoState {
  const on = enabled && !!baseId;
  const overview = useCachedQuery<Obj>(on ? `knowledge:geo:${baseId}` : null, async () => (await api.geo.overview(baseId!)) as Obj, { enabled: on });
  const settings = useCachedQuery<GeoSettings>(on ? `knowledge:geo:settings:${baseId}` : null, () => api.geo.settings(baseId!), { enabled: on });
  const questions = useCachedQuery<Question[]>(on ? `knowledge:geo:questions:${baseId}` : null, async () => (await api.geo.questions(baseId!)) as unknown as Question[], { enabled: on });
  const { latest, previous } = useMemo(() => finishedChecks(overview.data ?? null), [overview.data]);
  const check = useCachedQuery<Obj>(on && latest?.id ? `knowledge:geo:check:${latest.id}` : null, async () => (await api.geo.check(latest!.id)) as Obj, { enabled: on && !!latest?.id });
  const runningCheck = overview.data ? (obj(overview.data.running) as unknown as Check) : null;
  const running = !!runningCheck?.id && isRunning(runningCheck);
  const firstPending = overview.data?.first_pending === true;
  const wasRunning = useRef(false);
  const endedRef = useRef(onCheckEnded);
  endedRef.current = onCheckEnded;
  const refreshOverview = overview.refresh;
  const refreshQuestions = questions.refresh;

  useEffect(() => {
    if (wasRunning.current && !running) {
      endedRef.current();
      void refreshQuestions();
    }
    wasRunning.current = running;
  }, [running, refreshQuestions]);
  useEffect(() => {
    if (!on || (!running && !firstPending)) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState === "visible") void refreshOverview();
    }, running ? FAST_POLL_MS : SLOW_POLL_MS);
    return () => window.clearInterval(timer);
  }, [on, running, firstPending, refreshOverview]);

  const fullLatest = useMemo(() => (check.data?.check ? ({ ...latest, ...obj(check.data.check) } as Check) : latest), [check.data, latest]);
  const answers = useMemo(() => arr<Answer>(check.data?.answers), [check.data]);
  const { mutate: mutateOverview } = overview;
  const setRunning = useCallback((c: Check | null) => mutateOverview((o) => ({ ...(o ?? {}), running: c })), [mutateOverview]);
  const score = num(fullLatest?.score);
  return useMemo(
    () => ({
      overview: overview.data ?? null,
      settings: settings.data ?? null,
      questions: questions.data ?? [],
      latest: fullLatest,
      previous,
      answers,
      latestScore: score === null ? null : Math.round(score),
      running,
      error: overview.error,
      reload: overview.refresh,
      reloadSettings: settings.refresh,
      setSettings: settings.mutate,
      setQuestions: questions.mutate,
      setRunning,
    }),
    [overview.data, overview.error, overview.refresh, settings.data, settings.refresh, settings.mutate, questions.data, questions.mutate, fullLatest, previous, answers, score, running, setRunning],
  );
}

export interface Filter {
  platform: string;
  tag: string;
}

/** The answer of a question on a platform. */
export const answerFor = (answers: Answer[], q: Question, platform: string) =>
  answers.find((x) => x.platform === platform && ((!!q.id && x.question_id === q.id) || x.question?.trim() === q.text.trim()));

export function answerTags(a: Answer, questions: Question[]): string[] {
  const q = questions.find((x) => x.id && x.id === a.question_id) ?? questions.find((x) => x.text.trim() === (a.question ?? "").trim());
  return q?.tags ?? [];
}

export const OPEN_ANSWER_EVENT = "kavro:geo-open-answer";
let answerToOpen: string | null = null;

/** Asks the GEO views to open one answer (handed over once). */
export function openGeoAnswer(id: string): void {
  answerToOpen = id;
  window.dispatchEvent(new Event(OPEN_ANSWER_EVENT));
}
export function takeAnswerToOpen(): string | null {
  const id = answerToOpen;
  answerToOpen = null;
  return id;
}
