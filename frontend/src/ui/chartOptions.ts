// Chart options built from plain data and the theme's colours.
export type ChartKind = "pie" | "funnel" | "kline" | "line" | "area" | "bar" | "scatter";

export interface ChartSeries {
  name?: string;
  data: (number | null | [number | string, number])[];
}

export interface ChartData {
  x?: (string | number)[];
  series?: ChartSeries[];
  slices?: { name: string; value: number }[];
  /** [open, close, low, high] per x value. */
  candles?: number[][];
  unit?: string;
  stacked?: boolean;
  horizontal?: boolean;
}

export interface ChartColors {
  accent: string;
  info: string;
  warning: string;
  success: string;
  danger: string;
  muted: string;
  text: string;
  popover: string;
  border: string;
}

export const RISING = "#e5484d";
export const FALLING = "#30a46c";
export const TEXT_NO_DATA = "还没有数据";
export type ChartOption = Record<string, unknown>;

export function colorsFromTokens(t: Record<string, string>): ChartColors {
  return {
    accent: t["--color-accent"],
    info: t["--desktop-state-info"],
    warning: t["--desktop-state-warning"],
    success: t["--desktop-state-success"],
    danger: t["--desktop-state-danger"],
    muted: t["--color-content-muted"],
    text: t["--color-content-main"],
    popover: t["--desktop-popover-bg"],
    border: t["--color-border-default"],
  };
}

/** The parts every chart shares: series colours, text, tooltip and grid. */
export function baseOption(c: ChartColors): ChartOption {
  return {
    color: [c.accent, c.info, c.warning, c.success, c.danger],
    textStyle: { color: c.muted },
    tooltip: {
      trigger: "axis",
      backgroundColor: c.popover,
      borderColor: c.border,
      textStyle: { color: c.text },
    },
    grid: { left: 8, right: 12, top: 24, bottom: 8, containLabel: true },
    animation: false,
  };
}

export function hasData(kind: ChartKind, d: ChartData): boolean {
  if (kind === "pie" || kind === "funnel") return (d.slices?.length ?? 0) > 0;
  if (kind === "kline") return (d.candles?.length ?? 0) > 0;
  return (d.series ?? []).some((s) => s.data.length > 0);
}

/** The option of a chart kind, or null when there is nothing to draw. */
export function buildChartOption(kind: ChartKind, d: ChartData, c: ChartColors): ChartOption | null {
  if (!hasData(kind, d)) return null;
  const base = baseOption(c);
  const unit = d.unit ?? "";
  const valueAxis = {
    type: "value",
    axisLabel: { color: c.muted, formatter: unit ? `{value}${unit}` : "{value}" },
    splitLine: { lineStyle: { color: c.border } },
  };
  const categoryAxis = { type: "category", data: d.x, axisLabel: { color: c.muted }, boundaryGap: kind === "bar" || kind === "kline" };
  const itemTooltip = { ...(base.tooltip as object), trigger: "item" };
  switch (kind) {
    case "pie":
      return {
        ...base,
        tooltip: itemTooltip,
        series: [{ type: "pie", radius: ["38%", "68%"], data: d.slices }],
      };
    case "funnel":
      return {
        ...base,
        tooltip: itemTooltip,
        series: [{ type: "funnel", sort: "descending", label: { formatter: "{b} {c}" }, data: d.slices }],
      };
    case "kline":
      return {
        ...base,
        xAxis: categoryAxis,
        yAxis: { ...valueAxis, scale: true },
        series: [
          {
            type: "candlestick",
            data: d.candles,
            itemStyle: { color: RISING, borderColor: RISING, color0: FALLING, borderColor0: FALLING },
          },
        ],
      };
    default: {
      const series = (d.series ?? []).map((s, i) => ({
        type: kind === "area" ? "line" : kind,
        name: s.name ?? `系列${i + 1}`,
        data: s.data,
        smooth: kind === "line" || kind === "area" ? true : undefined,
        areaStyle: kind === "area" ? { opacity: 0.18 } : undefined,
        symbolSize: kind === "scatter" ? 6 : 4,
        barMaxWidth: kind === "bar" ? 24 : undefined,
        stack: d.stacked ? "total" : undefined,
      }));
      const xAxis = d.x ? categoryAxis : { ...valueAxis };
      return {
        ...base,
        legend: series.length > 1 ? { top: 0, textStyle: { color: c.muted } } : undefined,
        grid: { ...(base.grid as object), top: series.length > 1 ? 32 : 24 },
        xAxis: d.horizontal ? valueAxis : xAxis,
        yAxis: d.horizontal ? xAxis : valueAxis,
        series,
      };
    }
  }
}

/** Clamps a chart's height to 120..400 px. */
export const chartHeight = (h: number | undefined) => Math.max(120, Math.min(400, h ?? 240));
