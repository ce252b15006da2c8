// Markdown from the service: tables and task lists, no raw HTML, links in a new
// window; inside the shell web links open in the system browser.
import type { AnchorHTMLAttributes, MouseEvent } from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { errorText } from "../lib/errors";
import { isDesktop } from "../lib/bridge";
import { openExternal } from "../lib/http";
import { toast } from "../lib/toast";

function Link({ href, children, node: _node, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement> & { node?: unknown }) {
  // Unsafe addresses (javascript: and the like) arrive emptied: show the text only.
  if (!href) return <span>{children}</span>;
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktop()) return;
    e.preventDefault();
    openExternal(href).catch((err) => toast.error(errorText(err, "打开失败")));
  };
  return (
    <a {...rest} href={href} target="_blank" rel="noopener noreferrer" onClick={onClick}>
      {children}
    </a>
  );
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={`markdown${className ? ` ${className}` : ""}`}>
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml components={{ a: Link }}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
