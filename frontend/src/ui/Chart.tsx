// Charts: the charting library is loaded on first use; a chart draws on a
// canvas in the theme's colours, follows its container's size and marks
// `data-chart-ready` once a draw has finished.
import { useEffect, useMemo, useRef } from "react";
import { useColorTheme } from "../app/theme";
import { type ChartData, type ChartKind, type ChartOption, TEXT_NO_DATA, baseOption, buildChartOption, chartHeight, colorsFromTokens } from "./chartOptions";
import { EmptyState } from "./controls";

type Core = typeof import("./echartsCore");
let core: Promise<Core> | null = null;
const loadCore = () => (core ??= import("./echartsCore"));

/** Draws a full chart option (defaults for colours, text and tooltip from the theme). */
export function RawChart({ option, height, label }: { option: ChartOption; height?: number; label?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [theme] = useColorTheme();
  const merged = useMemo(() => ({ ...baseOption(colorsFromTokens(theme.tokens)), ...option }), [option, theme]);
  const chart = useRef<ReturnType<Core["echarts"]["init"]> | null>(null);
  const mergedRef = useRef(merged);
  mergedRef.current = merged;

  useEffect(() => {
    let disposed = false;
    let observer: ResizeObserver | null = null;
    const el = box.current!;
    el.dataset.chartReady = "0";
    loadCore().then(({ echarts }) => {
      if (disposed) return;
      const c = echarts.init(el, undefined, { renderer: "canvas" });
      chart.current = c;
      c.on("finished", () => {
        el.dataset.chartReady = "1";
      });
      observer = new ResizeObserver(() => c.resize());
      observer.observe(el);
      c.setOption(mergedRef.current, true);
    });
    return () => {
      disposed = true;
      observer?.disconnect();
      chart.current?.dispose();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    if (!chart.current) return;
    box.current!.dataset.chartReady = "0";
    chart.current.setOption(merged, true);
  }, [merged]);

  return <div ref={box} className="chart" role="img" aria-label={label} style={{ height: chartHeight(height) }} />;
}

/** A chart of one of the shared kinds built from data; "还没有数据" without data. */
export function Chart({ kind, data, height, label }: { kind: ChartKind; data: ChartData; height?: number; label?: string }) {
  const [theme] = useColorTheme();
  const option = useMemo(() => buildChartOption(kind, data, colorsFromTokens(theme.tokens)), [kind, data, theme]);
  if (!option) return <EmptyState compact title={TEXT_NO_DATA} />;
  return <RawChart option={option} height={height} label={label} />;
}
