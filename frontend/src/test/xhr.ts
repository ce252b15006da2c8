// XMLHttpRequest for unit tests under Node: a PUT body sent with node:http in
// pieces, reporting upload progress as a browser does.
import http from "node:http";

type ProgressHandler = ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null;

export class NodeXhr {
  status = 0;
  responseText = "";
  upload: { onprogress: ProgressHandler } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  private method = "GET";
  private url = "";
  private headers: Record<string, string> = {};
  private request: http.ClientRequest | null = null;
  private finished = false;

  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }

  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }

  async send(body?: Blob | string | null) {
    const bytes =
      body instanceof Blob ? Buffer.from(await body.arrayBuffer()) : Buffer.from(typeof body === "string" ? body : "");
    if (this.finished) return; // aborted while reading the body
    const u = new URL(this.url);
    const req = http.request(
      {
        hostname: u.hostname,
        port: u.port,
        path: u.pathname + u.search,
        method: this.method,
        headers: { ...this.headers, "Content-Length": String(bytes.length) },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => {
          if (this.finished) return;
          this.finished = true;
          this.status = res.statusCode ?? 0;
          this.responseText = Buffer.concat(chunks).toString("utf8");
          this.onload?.();
        });
      },
    );
    this.request = req;
    req.on("error", () => {
      if (this.finished) return;
      this.finished = true;
      this.onerror?.();
    });
    const piece = 64 * 1024;
    for (let off = 0; off < bytes.length; off += piece) {
      req.write(bytes.subarray(off, off + piece));
      this.upload.onprogress?.({ lengthComputable: true, loaded: Math.min(off + piece, bytes.length), total: bytes.length });
    }
    req.end();
  }

  abort() {
    if (this.finished) return;
    this.finished = true;
    this.request?.destroy();
    this.onabort?.();
  }
}
