// The select: a button showing the chosen option that opens a list under it.
import type { ReactNode } from "react";
import { Select as RadixSelect } from "radix-ui";
import { Icon } from "../app/icons";

export interface SelectOption {
  value: string;
  label: string;
  lead?: ReactNode;
  segments?: string[];
  note?: ReactNode;
  /** Why the option cannot be chosen. */
  disabled?: string;
}

// The list keys carry a prefix: the empty value is a valid option here but not a valid list key.
const key = (value: string) => `v:${value}`;

export function Select(props: {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  label?: string;
  disabled?: boolean;
}) {
  const { value, options, onChange } = props;
  const chosen = options.find((o) => o.value === value);
  const text = (o: SelectOption) => (o.segments?.length ? o.segments.join(" / ") : o.label);
  return (
    <RadixSelect.Root
      value={key(value)}
      disabled={props.disabled}
      onValueChange={(k) => {
        const v = k.slice(2);
        if (v !== "") onChange(v);
      }}
    >
      <RadixSelect.Trigger className="select-trigger" aria-label={props.label}>
        <span className="select-value">{chosen ? text(chosen) : value || props.placeholder}</span>
        <Icon icon="lucide:chevron-down" width={14} height={14} />
      </RadixSelect.Trigger>
      <RadixSelect.Portal>
        <RadixSelect.Content className="select-list" position="popper" sideOffset={4} collisionPadding={8}>
          <RadixSelect.ScrollUpButton className="select-scroll">
            <Icon icon="lucide:chevron-up" width={14} height={14} />
          </RadixSelect.ScrollUpButton>
          <RadixSelect.Viewport>
            {options.map((o) => (
              <RadixSelect.Item
                key={o.value}
                value={key(o.value)}
                disabled={o.disabled !== undefined}
                title={o.disabled}
                className="select-item"
              >
                {o.lead}
                <RadixSelect.ItemText>{text(o)}</RadixSelect.ItemText>
                {o.disabled && <span className="select-reason">{o.disabled}</span>}
                {o.note && <span className="select-note">{o.note}</span>}
              </RadixSelect.Item>
            ))}
          </RadixSelect.Viewport>
          <RadixSelect.ScrollDownButton className="select-scroll">
            <Icon icon="lucide:chevron-down" width={14} height={14} />
          </RadixSelect.ScrollDownButton>
        </RadixSelect.Content>
      </RadixSelect.Portal>
    </RadixSelect.Root>
  );
}
