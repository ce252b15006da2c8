// Fields of a panel document: shown values, read-only definition lists and
// editable controls that save through the panel's view.
import { useEffect, useState } from "react";
import { ApiError } from "../../lib/errors";
import { toast } from "../../lib/toast";
import { Busy } from "../../ui/Busy";
import { FieldView } from "../../ui/FieldView";
import { Switch, TextArea, TextInput } from "../../ui/controls";
import { EMPTY_VALUE, formatValue } from "../../ui/formats";
import { type PanelField, listEntry, numberEntry, sameValue } from "./panel";

export interface PanelView {
  /** The owner's API path: `/api/projects/{id}` or `/api/employees/{id}`. */
  base: string;
  doc: unknown;
  docRev: number | string | null;
  save: (set: { key: string; value: unknown }[], baseRev: number | string | null) => Promise<unknown>;
  reload: () => unknown;
}

export const TEXT_CONFLICT = "刚被更新过，已换成最新的值";
export const TEXT_SAVE_FAILED = "保存失败";

const SHOWN = new Set(["metric", "progress", "tags", "line", "kline", "table"]);

/** A field as it is shown: charts and metrics by the field view, other values as text. */
export function PlainField({ field }: { field: PanelField }) {
  return (
    <div className="panel-field">
      <span className="panel-field-label">{field.label || field.key}</span>
      {SHOWN.has(field.type ?? "") ? <FieldView field={{ ...field, key: field.key }} /> : <span className="panel-field-value">{plainText(field)}</span>}
    </div>
  );
}

function plainText(f: PanelField): string {
  if (f.type === "boolean") return f.value === true ? "是" : f.value === false ? "否" : EMPTY_VALUE;
  if (f.type === "list" && Array.isArray(f.value)) return f.value.length ? f.value.map(String).join("、") : EMPTY_VALUE;
  if (f.type === "number") return formatValue("number", f.value);
  if (f.type === "date") return formatValue("date", f.value);
  return formatValue(undefined, f.value);
}

/** Read-only fields as a definition list. */
export function FieldList({ fields }: { fields: PanelField[] }) {
  return (
    <dl className="panel-dl">
      {fields.map((f) => (
        <div key={f.key}>
          <dt>{f.label || f.key}</dt>
          <dd>{plainText(f)}</dd>
        </div>
      ))}
    </dl>
  );
}

const draftOf = (f: PanelField): string => {
  if (f.type === "list") return Array.isArray(f.value) ? f.value.map(String).join("\n") : "";
  if (f.value === null || f.value === undefined) return "";
  return typeof f.value === "object" ? JSON.stringify(f.value) : String(f.value);
};

/** An editable field: switches and selects save at once, text saves when it loses the focus and changed. */
export function EditableField({ field, view }: { field: PanelField; view: PanelView }) {
  const [draft, setDraft] = useState(() => draftOf(field));
  const [saving, setSaving] = useState(false);
  // A new value from the document (after a reload) replaces the draft.
  const current = JSON.stringify(field.value ?? null);
  useEffect(() => setDraft(draftOf(field)), [current]); // eslint-disable-line react-hooks/exhaustive-deps

  const save = async (value: unknown) => {
    if (sameValue(value, field.value)) return;
    setSaving(true);
    try {
      await view.save([{ key: field.key, value }], view.docRev);
    } catch (err) {
      setDraft(draftOf(field));
      if (err instanceof ApiError && err.status === 409) {
        toast.warning(TEXT_CONFLICT);
        await view.reload();
      } else {
        toast.fail(err, TEXT_SAVE_FAILED);
      }
    } finally {
      setSaving(false);
    }
  };
  const fromDraft = () => (field.type === "number" ? numberEntry(draft) : field.type === "list" ? listEntry(draft) : draft);
  const label = field.label || field.key;

  let control;
  switch (field.type) {
    case "boolean":
      control = <Switch label={label} checked={field.value === true} disabled={saving} onChange={(v) => void save(v)} />;
      break;
    case "select":
      control = (
        <select className="text-input" aria-label={label} value={draftOf(field)} disabled={saving} onChange={(e) => void save(e.target.value)}>
          {draftOf(field) === "" && <option value="" />}
          {(field.options ?? []).map((o) => (
            <option key={String(o)} value={String(o)}>
              {String(o)}
            </option>
          ))}
        </select>
      );
      break;
    case "textarea":
    case "list":
      control = (
        <TextArea
          aria-label={label}
          rows={field.type === "list" ? 3 : 4}
          placeholder={field.type === "list" ? "一行一个" : undefined}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={() => void save(fromDraft())}
        />
      );
      break;
    default:
      control = (
        <TextInput
          aria-label={label}
          type={field.type === "number" ? "number" : field.type === "date" ? "date" : "text"}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={() => void save(fromDraft())}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) e.currentTarget.blur();
          }}
        />
      );
  }
  return (
    <div className="panel-field editable">
      <label className="panel-field-label">
        {label}
        {field.required ? " *" : ""}
        {saving && <Busy size="xs" />}
      </label>
      {control}
      {field.help && <p className="panel-field-help">{field.help}</p>}
    </div>
  );
}

/** Editable fields, or a definition list when read-only. */
export function EditableFields({ fields, view, readOnly }: { fields: PanelField[]; view: PanelView; readOnly: boolean }) {
  const locked = fields.filter((f) => readOnly || f.readonly);
  const open = fields.filter((f) => !readOnly && !f.readonly);
  return (
    <div className="panel-fields">
      {open.map((f) => (
        <EditableField key={f.key} field={f} view={view} />
      ))}
      {locked.length > 0 && <FieldList fields={locked} />}
    </div>
  );
}
