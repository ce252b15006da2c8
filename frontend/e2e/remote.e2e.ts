// The remote desktop in Chromium: a second page plays the cloud browser. The
// fake service hands the posted offer to it; it answers with a canvas video
// and records the control channel's messages. Without RTCPeerConnection (as in
// the desktop shell's web view) the dialog shows its failure and "重试".
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { installFakeBridge, signInBefore, useResetSuite } from "./browser";

const ctx = useResetSuite("dist");

declare global {
  interface Window {
    __peerMessages: Record<string, unknown>[];
    __peerSend: (msg: unknown) => void;
  }
}

async function appPage(init?: () => void): Promise<Page> {
  const page = await ctx.browser.context.newPage();
  if (init) await page.addInitScript(init);
  await installFakeBridge(page, { serviceUrl: ctx.service.url });
  await signInBefore(page, ctx.service, { phone: "13800006666" });
  return page;
}

/** A page answering offers with a green canvas stream and keeping what the "ctrl" channel brings. */
async function peerPage(): Promise<Page> {
  const peer = await ctx.browser.context.newPage();
  await peer.setContent("<canvas width='320' height='240'></canvas>");
  return peer;
}

async function answer(peer: Page, offer: string): Promise<string> {
  return peer.evaluate(async (sdp) => {
    const canvas = document.querySelector("canvas")!;
    const g = canvas.getContext("2d")!;
    const paint = () => {
      g.fillStyle = "rgb(0, 200, 0)";
      g.fillRect(0, 0, 320, 240);
    };
    paint();
    setInterval(paint, 50);
    const stream = canvas.captureStream(20);
    const pc = new RTCPeerConnection();
    window.__peerMessages = [];
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      window.__peerSend = (m) => dc.send(JSON.stringify(m));
      dc.onmessage = (m) => window.__peerMessages.push({ label: dc.label, ...JSON.parse(m.data as string) });
    };
    await pc.setRemoteDescription({ type: "offer", sdp });
    pc.addTrack(stream.getVideoTracks()[0], stream);
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise<void>((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
      setTimeout(resolve, 3000);
    });
    (window as unknown as { __pc: RTCPeerConnection }).__pc = pc;
    return pc.localDescription!.sdp;
  }, offer);
}

async function openDesktop(page: Page) {
  await page.goto(`${ctx.service.url}/employees?open=emp_demo`);
  await page.getByRole("dialog", { name: "小柯" }).getByRole("button", { name: "打开浏览器" }).click();
  return page.getByRole("dialog", { name: "小柯" }).last();
}

describe("remote desktop", () => {
  it("plays the peer's video and sends well-formed control messages", async () => {
    const peer = await peerPage();
    ctx.service.script("POST", "/api/snapshots/snap_demo/desktop", async (c: { json: { sdp: string; quality: string } }) => ({
      body: { sdp: await answer(peer, c.json.sdp) },
    }));
    const page = await appPage();
    const desktop = await openDesktop(page);
    await desktop.getByRole("status").getByText("已连接").waitFor({ timeout: 20_000 });
    const offer = ctx.service.seen("/api/snapshots/snap_demo/desktop").find((r) => r.method === "POST");
    expect(offer?.json).toMatchObject({ quality: "balanced" });
    expect(String((offer?.json as { sdp: string }).sdp)).toContain("m=video");

    // The video shows the peer's green canvas.
    const video = desktop.getByLabel("远程桌面画面");
    await page.waitForFunction(() => (document.querySelector(".remote-video") as HTMLVideoElement | null)?.videoWidth === 320, null, { timeout: 20_000 });
    const pixel = await video.evaluate((v: HTMLVideoElement) => {
      const c = document.createElement("canvas");
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext("2d")!;
      g.drawImage(v, 0, 0);
      return [...g.getImageData(160, 120, 1, 1).data.slice(0, 3)];
    });
    expect(pixel[0]).toBeLessThan(60);
    expect(pixel[1]).toBeGreaterThan(150);
    expect(pixel[2]).toBeLessThan(60);

    // A click at the video's centre, a named key and a typed letter.
    const box = (await video.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press("Enter");
    await page.keyboard.type("a");
    await peer.waitForFunction(() => window.__peerMessages.filter((m) => m.t === "key").length >= 4, null, { timeout: 10_000 });
    const messages = await peer.evaluate(() => window.__peerMessages);
    expect(new Set(messages.map((m) => m.label))).toEqual(new Set(["ctrl"]));
    const buttons = messages.filter((m) => m.t === "mb");
    expect(buttons).toEqual([
      { label: "ctrl", t: "mb", b: 1, down: true },
      { label: "ctrl", t: "mb", b: 1, down: false },
    ]);
    const moves = messages.filter((m) => m.t === "mm");
    for (const m of moves) {
      expect(Number.isInteger(m.x) && Number.isInteger(m.y)).toBe(true);
      expect(Math.abs((m.x as number) - 160)).toBeLessThanOrEqual(1);
      expect(Math.abs((m.y as number) - 120)).toBeLessThanOrEqual(1);
    }
    expect(messages.filter((m) => m.t === "key")).toEqual([
      { label: "ctrl", t: "key", ks: 65293, down: true },
      { label: "ctrl", t: "key", ks: 65293, down: false },
      { label: "ctrl", t: "key", ks: 97, down: true },
      { label: "ctrl", t: "key", ks: 97, down: false },
    ]);

    // A busy file chooser only says so.
    await peer.evaluate(() => window.__peerSend({ t: "chooser", id: "c1", multiple: false, accept: "", busy: true }));
    await page.getByText("任务正在使用中，请待任务结束后再试").waitFor();
    expect(await page.getByRole("menu", { name: "选择文件" }).count()).toBe(0);

    // Closing ends the session on the service.
    await desktop.getByRole("button", { name: "关闭", exact: true }).click();
    await expect.poll(() => ctx.service.seen("/api/snapshots/snap_demo/desktop").some((r) => r.method === "DELETE")).toBe(true);
    await page.close();
    await peer.close();
  });

  it("without RTCPeerConnection shows that no connection can be made, with 重试", async () => {
    const page = await appPage(() => {
      delete (window as { RTCPeerConnection?: unknown }).RTCPeerConnection;
    });
    const desktop = await openDesktop(page);
    const failure = desktop.getByRole("alert");
    await failure.getByText("无法建立桌面连接").waitFor();
    await failure.getByRole("button", { name: "重试" }).click();
    await failure.getByText("无法建立桌面连接").waitFor();
    await desktop.getByRole("status").getByText("未连接").waitFor();
    expect(ctx.service.seen("/api/snapshots/snap_demo/desktop").filter((r) => r.method === "POST")).toEqual([]);
    await page.close();
  });
});
