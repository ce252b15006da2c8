// The data panels and dataset views other pages use.
export { DataPanel, type DataPanelProps, TaskOutput } from "./DataPanel";
export { AccountCard, AccountCardView, type AccountCardProps } from "./AccountCard";
export { AccountTable, type AccountTableProps } from "./AccountTable";
export { DatasetTable, type DatasetTableProps } from "./DatasetTable";
export { DatasetViews, MetricStrip, useBoard } from "./DatasetViews";
export { type PanelView, TEXT_CONFLICT } from "./PanelFields";
