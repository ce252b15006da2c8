// Installed by the desktop shell into the top frame of a bridge window before
// any page script runs. It defines `window.__KAVRO__` (see
// desktop/bridge/kavro-bridge.d.ts). Every message carries the key below,
// which only this frame knows; native code ignores messages without it.
(() => {
  "use strict";
  const KEY = "@KAVRO_BRIDGE_KEY@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavro;
  if (!handler || window.__KAVRO__) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  // Kept before any page script runs, so a page cannot put its own in the way.
  const nativeFetch = window.fetch.bind(window);
  const responseJson = Response.prototype.json;
  const textEncoder = new TextEncoder();
  const encodeText = textEncoder.encode.bind(textEncoder);
  const encode = encodeURIComponent;
  const IPC = "ipc://localhost/call?k=" + KEY;

  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));

  // JSON calls travel as script messages. A reply is the JSON text of the
  // value, or for a long text the name under which its bytes wait (read on
  // the byte transport, cheaper than a script value of that size); a
  // failure carries the error text. A call with long JSON arguments goes as
  // one call on the byte transport instead: the arguments its body, the
  // answer its response, parsed as it is read. That round trip costs less
  // than two script messages from about 128 Ki characters of arguments on
  // (measured by the bridge benchmark), and keeps long texts out of the
  // shell's script heap.
  const JSON_AS_BYTES = 128 * 1024;
  function send(kind, name, args, headers) {
    const text = stringify(args === undefined ? {} : args);
    if (text.length >= JSON_AS_BYTES) return sendJson(kind, name, text, headers);
    const message = { k: KEY, t: kind, n: String(name), a: text };
    if (headers) message.h = stringify(headers);
    return post(message).then(
      (reply) => (typeof reply === "string" ? parse(reply) : readJson(reply)),
      (error) => {
        throw errorText(error);
      },
    );
  }

  async function readJson(held) {
    const first = await postBytes(IPC + "&t=more&u=" + encode(held.bytes));
    if (held.size <= PIECE) return parse(await first.text());
    const whole = new Uint8Array(held.size);
    whole.set(new Uint8Array(await first.arrayBuffer()));
    await readPieces(held.bytes, whole, PIECE);
    return parse(new TextDecoder().decode(whole));
  }

  // Calls that carry bytes travel as requests to the bridge's own scheme: the
  // body goes as it is, and an answer of bytes comes back as an ArrayBuffer.
  // The answer is JSON text, bytes, or (any other status) the error text.
  async function postBytes(url, body) {
    let response;
    try {
      response = await nativeFetch(url, { method: "POST", body: body || undefined, cache: "no-store", credentials: "omit" });
    } catch (error) {
      throw errorText(error);
    }
    if (response.status !== 200) throw await response.text();
    return response;
  }

  // A large body goes in pieces, one request each, so that no copy WebKit
  // makes on the way is larger than a piece: fresh memory for a whole film
  // costs more than the copies themselves. The pieces before the last name
  // the upload; the call carries the last piece and the whole size.
  const PIECE = 4 * 1024 * 1024;
  const random = crypto.getRandomValues.bind(crypto);
  const uploadId = () => Array.from(random(new Uint32Array(4)), (n) => n.toString(36)).join("");

  const callUrl = (kind, name, headers) => {
    const url = IPC + "&t=" + kind + "&n=" + encode(String(name));
    return headers ? url + "&h=" + encode(stringify(headers)) : url;
  };

  // Sends the call `url` with `body`, in pieces when it is large.
  async function postBody(url, body) {
    if (!body) return postBytes(url);
    url += "&b=1";
    if (body.byteLength > PIECE) {
      const id = uploadId();
      let at = 0;
      for (; body.byteLength - at > PIECE; at += PIECE)
        await postBytes(IPC + "&t=part&u=" + id + "&b=1", body.subarray(at, at + PIECE));
      url += "&u=" + id + "&z=" + body.byteLength;
      body = body.subarray(at);
    }
    return postBytes(url, body);
  }

  // A call whose JSON arguments (the text `text`) are the body.
  async function sendJson(kind, name, text, headers) {
    const response = await postBody(callUrl(kind, name, headers) + "&j=1", encodeText(text));
    return responseJson.call(response);
  }

  async function sendBytes(kind, name, args, body, headers, raw) {
    const url = callUrl(kind, name, headers) + "&a=" + encode(stringify(args === undefined ? {} : args));
    const response = await postBody(url, body);
    if (raw) return response;
    if (isBytes(response)) return readAnswer(response);
    return parse(await response.text());
  }

  const isBytes = (response) => (response.headers.get("content-type") || "").startsWith("application/octet-stream");

  // A long answer of bytes comes in pieces: the first with the whole size and
  // the id under which the others are asked for.
  async function readAnswer(response) {
    const first = new Uint8Array(await response.arrayBuffer());
    const more = response.headers.get("x-kavro-more");
    if (!more) return first;
    const out = new Uint8Array(Number(response.headers.get("x-kavro-size")));
    out.set(first);
    await readPieces(more, out, first.length);
    return out;
  }

  // Asks for the pieces of the answer `id` and fills `out` from `at` on.
  async function readPieces(id, out, at) {
    while (at < out.length) {
      const r = await postBytes(IPC + "&t=more&u=" + encode(id));
      const reader = r.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        out.set(value, at);
        at += value.length;
      }
    }
  }

  function toBytes(value) {
    if (value === undefined || value === null) return null;
    if (typeof value === "string") return encodeText(value);
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    throw "unsupported body type";
  }

  function invoke(command, args, options) {
    if (args instanceof Uint8Array || args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return sendBytes("cmd", command, {}, toBytes(args), (options && options.headers) || {});
    }
    return send("cmd", command, args === undefined || args === null ? {} : args);
  }

  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handler) {
    const id = nextListener++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    return Promise.resolve(() => {
      const s = listeners.get(event);
      if (s) s.delete(id);
    });
  }

  const channels = new Map();
  let nextChannel = 1;
  function channel(onmessage) {
    const id = nextChannel++;
    const c = {
      id,
      onmessage: onmessage || (() => {}),
      toJSON() {
        return "__kavro_channel__:" + id;
      },
    };
    channels.set(id, c);
    return c;
  }

  // Native code delivers events and channel messages through this function,
  // one JSON text per call: {"event": name, "payload": value} or
  // {"channel": id, "message": value}.
  function deliver(text) {
    const m = parse(text);
    if (m.channel !== undefined) {
      const c = channels.get(m.channel);
      if (c) c.onmessage(m.message);
      return;
    }
    const set = listeners.get(m.event);
    if (!set) return;
    for (const h of Array.from(set.values())) {
      try {
        h({ event: m.event, payload: m.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__KAVRO_DELIVER__", { value: deliver });

  // `bytes` sends the call on the byte transport: with `bytes.body` as its
  // body, or (`bytes.raw`) for the answer as it comes, a Response.
  const module = (name, op, args, bytes) =>
    bytes ? sendBytes("mod", name + "|" + op, args, bytes.body, undefined, bytes.raw) : send("mod", name + "|" + op, args);

  const NULL_BODY = new Set([101, 103, 204, 205, 304]);
  const abortError = () => new DOMException("The operation was aborted.", "AbortError");

  // The request id comes back before anything is sent, so an abort ends the
  // request at any moment: before its head, or while its body is read.
  async function httpFetch(url, init) {
    init = init || {};
    const signal = init.signal;
    if (signal && signal.aborted) throw abortError();
    const requestBody = toBytes(init.body);
    const { rid } = await module(
      "http",
      "fetch",
      {
        url: String(url),
        method: init.method || "GET",
        headers: init.headers || {},
        timeout: init.timeout === undefined ? null : init.timeout,
      },
      requestBody ? { body: requestBody } : null,
    );
    const abort = () => {
      module("http", "cancel", { rid }).catch(() => {});
    };
    const unlisten = () => {
      if (signal) signal.removeEventListener("abort", abort);
    };
    if (signal) {
      if (signal.aborted) {
        abort();
        throw abortError();
      }
      signal.addEventListener("abort", abort, { once: true });
    }
    let head;
    try {
      head = await module("http", "head", { rid });
    } catch (e) {
      unlisten();
      if (signal && signal.aborted) throw abortError();
      throw e;
    }
    let body = null;
    if (!NULL_BODY.has(head.status)) {
      body = new ReadableStream({
        async pull(controller) {
          try {
            // A piece of the body is handed on as WebKit delivers it, without
            // first collecting it in a buffer of its own.
            const piece = await module("http", "read", { rid }, { raw: true });
            if (!isBytes(piece)) {
              await piece.text();
              controller.close();
              unlisten();
              return;
            }
            const reader = piece.body.getReader();
            for (;;) {
              const { done, value } = await reader.read();
              if (done) break;
              controller.enqueue(value);
            }
          } catch (e) {
            unlisten();
            controller.error(signal && signal.aborted ? abortError() : new TypeError(String(e)));
          }
        },
        cancel() {
          unlisten();
          abort();
        },
      });
    } else {
      unlisten();
      abort();
    }
    const response = new Response(body, { status: head.status, statusText: head.status_text || "", headers: head.headers });
    Object.defineProperty(response, "url", { value: head.url });
    if (body) readWhole(response);
    return response;
  }

  // WebKit collects a body given as a stream in a buffer that grows by
  // copying, which for a film costs more than carrying it. The whole-body
  // readers of these responses collect the pieces into one buffer instead,
  // sized from Content-Length when the bytes arrive as sent.
  const MAX_HINT = 256 * 1024 * 1024;
  function readWhole(response) {
    const declared = Number(response.headers.get("content-length"));
    const hint = response.headers.has("content-encoding") || !(declared > 0) ? 0 : Math.min(declared, MAX_HINT);
    const type = response.headers.get("content-type") || "";
    const arrayBuffer = async () => {
      if (response.bodyUsed || response.body.locked) throw new TypeError("Body is disturbed or locked");
      const reader = response.body.getReader();
      let out = new Uint8Array(hint);
      let size = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (size + value.byteLength > out.length) {
          const grown = new Uint8Array(Math.max(out.length * 2, size + value.byteLength));
          grown.set(out.subarray(0, size));
          out = grown;
        }
        out.set(value, size);
        size += value.byteLength;
      }
      return size === out.length ? out.buffer : out.buffer.slice(0, size);
    };
    const text = async () => new TextDecoder().decode(await arrayBuffer());
    const readers = {
      arrayBuffer,
      text,
      json: async () => parse(await text()),
      blob: async () => new Blob([await arrayBuffer()], { type }),
    };
    if (typeof response.bytes === "function") readers.bytes = async () => new Uint8Array(await arrayBuffer());
    for (const [name, value] of Object.entries(readers)) Object.defineProperty(response, name, { value });
  }

  const bridge = {
    invoke,
    listen,
    channel,
    http: { fetch: httpFetch },
    dialog: {
      open: (options) => module("dialog", "open", options || {}),
      save: (options) => module("dialog", "save", options || {}),
      message: (text, options) => module("dialog", "message", Object.assign({}, options || {}, { text: String(text) })),
      confirm: (text, options) => module("dialog", "confirm", Object.assign({}, options || {}, { text: String(text) })),
    },
    notification: {
      isPermissionGranted: () => module("notification", "is_permission_granted", {}),
      requestPermission: () => module("notification", "request_permission", {}),
      send: (options) => {
        module("notification", "send", options || {}).catch((e) => console.warn(e));
      },
    },
    // The native WebRTC peer of the remote desktop; "read" answers on the
    // byte transport.
    peer: {
      create: (args) => module("peer", "create", args || {}),
      offer: (args) => module("peer", "offer", args),
      answer: (args) => module("peer", "answer", args),
      send: (args) => module("peer", "send", args),
      read: (args) => module("peer", "read", args, {}),
      keyframe: (args) => module("peer", "keyframe", args),
      close: (args) => module("peer", "close", args),
    },
    window: {
      minimize: () => module("window", "minimize", {}),
      toggleMaximize: () => module("window", "toggle_maximize", {}),
      isMaximized: () => module("window", "is_maximized", {}),
      close: () => module("window", "close", {}),
      startDragging: () => module("window", "start_dragging", {}),
      requestUserAttention: (level) =>
        module("window", "request_user_attention", { level: level === "informational" ? "informational" : "critical" }),
    },
  };
  Object.freeze(bridge.http);
  Object.freeze(bridge.dialog);
  Object.freeze(bridge.notification);
  Object.freeze(bridge.window);
  Object.freeze(bridge.peer);
  Object.defineProperty(window, "__KAVRO__", { value: Object.freeze(bridge), enumerable: true });
})();
