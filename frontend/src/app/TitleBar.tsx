// The page's own 32 px title bar: inside the shell it holds the window buttons
// and drags the window; in a browser it is a plain bar.
import { type MouseEvent as ReactMouseEvent, useEffect, useRef, useState } from "react";
import { Tooltip } from "radix-ui";
import { desktopBridge, isDesktop } from "../lib/bridge";
import { Icon } from "./icons";
import { useColorTheme } from "./theme";
import { isLightKind } from "./themeEngine";

const CONTROL_SELECTOR = "button, a, input, textarea, select, [role='button']";
const DRAG_DISTANCE_SQUARED = 16;

function setMaximizedAttribute(maximized: boolean) {
  document.body.setAttribute("data-window-maximized", maximized ? "true" : "false");
}

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const win = desktopBridge()?.window;
    if (!win) return;
    let alive = true;
    const update = () => {
      win.isMaximized().then(
        (m) => {
          if (!alive) return;
          setMaximized(m);
          setMaximizedAttribute(m);
        },
        () => {},
      );
    };
    update();
    window.addEventListener("resize", update);
    return () => {
      alive = false;
      window.removeEventListener("resize", update);
    };
  }, []);
  return maximized;
}

function WindowButton(props: { label: string; icon: string; onClick: () => void; danger?: boolean }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          className={props.danger ? "titlebar-button titlebar-close" : "titlebar-button"}
          aria-label={props.label}
          onClick={props.onClick}
        >
          <Icon icon={props.icon} width={14} height={14} />
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="bottom" sideOffset={4}>
          {props.label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

/** Switches between the built-in light and dark themes. */
function ThemeToggle() {
  const [theme, setTheme] = useColorTheme();
  const dark = !isLightKind(theme.kind);
  const label = dark ? "切换到亮色" : "切换到暗色";
  return (
    <button
      type="button"
      className="titlebar-button"
      aria-label={label}
      title={label}
      onClick={() => setTheme(dark ? "kavro.light" : "kavro.dark")}
    >
      <Icon icon={dark ? "lucide:sun" : "lucide:moon"} width={14} height={14} />
    </button>
  );
}

export function TitleBar({ themeToggle = false }: { themeToggle?: boolean }) {
  const desktop = isDesktop();
  const maximized = useMaximized();
  const candidate = useRef<{ x: number; y: number } | null>(null);

  useEffect(() => {
    if (!desktop) return;
    const end = () => {
      candidate.current = null;
    };
    window.addEventListener("mouseup", end);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("mouseup", end);
      window.removeEventListener("blur", end);
    };
  }, [desktop]);

  if (!desktop) {
    return (
      <header className="titlebar" data-startup-layout-stable="">
        <div className="titlebar-fill" />
        {themeToggle && <ThemeToggle />}
      </header>
    );
  }

  const win = () => desktopBridge()?.window;
  const ignore = () => {};

  // Mouse events carry the click count: only the first press of a click may
  // start dragging, the second one belongs to the double click.
  const onMouseDown = (e: ReactMouseEvent<HTMLElement>) => {
    const onControl = (e.target as Element).closest(CONTROL_SELECTOR);
    candidate.current = e.button === 0 && e.detail <= 1 && !onControl ? { x: e.clientX, y: e.clientY } : null;
  };
  const onMouseMove = (e: ReactMouseEvent<HTMLElement>) => {
    const start = candidate.current;
    if (!start) return;
    if ((e.buttons & 1) === 0) {
      candidate.current = null;
      return;
    }
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    if (dx * dx + dy * dy >= DRAG_DISTANCE_SQUARED) {
      candidate.current = null;
      win()?.startDragging().catch(ignore);
    }
  };
  const onDoubleClick = (e: ReactMouseEvent<HTMLElement>) => {
    if (e.button !== 0 || (e.target as Element).closest(CONTROL_SELECTOR)) return;
    candidate.current = null;
    win()?.toggleMaximize().catch(ignore);
  };

  return (
    <header
      className="titlebar titlebar-desktop"
      data-startup-layout-stable=""
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onDoubleClick={onDoubleClick}
    >
      <div className="titlebar-fill" />
      <Tooltip.Provider delayDuration={600}>
        <div className="titlebar-buttons">
          {themeToggle && <ThemeToggle />}
          <WindowButton label="最小化" icon="lucide:minus" onClick={() => win()?.minimize().catch(ignore)} />
          <WindowButton
            label={maximized ? "还原" : "最大化"}
            icon={maximized ? "lucide:copy" : "lucide:square"}
            onClick={() => win()?.toggleMaximize().catch(ignore)}
          />
          <WindowButton label="关闭" icon="lucide:x" danger onClick={() => win()?.close().catch(ignore)} />
        </div>
      </Tooltip.Provider>
    </header>
  );
}
