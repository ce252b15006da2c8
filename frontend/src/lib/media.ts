// Media facts read by the browser itself, attached to asset uploads.

export interface MediaProbe {
  secs?: number;
  width: number;
  height: number;
}

const PROBE_LIMIT_MS = 8000;

/** Width and height of an image, or length and size of a video or audio file; null when unknown. */
export function probeMedia(file: Blob): Promise<MediaProbe | null> {
  const type = file.type;
  const isImage = type.startsWith("image/");
  const isVideo = type.startsWith("video/");
  const isAudio = type.startsWith("audio/");
  if (!isImage && !isVideo && !isAudio) return Promise.resolve(null);
  const url = URL.createObjectURL(file);
  return new Promise<MediaProbe | null>((resolve) => {
    let element: HTMLImageElement | HTMLMediaElement;
    let settled = false;
    const finish = (result: MediaProbe | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      element.removeAttribute("src");
      if (!isImage) (element as HTMLMediaElement).load();
      URL.revokeObjectURL(url);
      resolve(result);
    };
    const timer = setTimeout(() => finish(null), PROBE_LIMIT_MS);
    if (isImage) {
      const img = new Image();
      element = img;
      img.onload = () => finish({ width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => finish(null);
      img.src = url;
      return;
    }
    const media = document.createElement(isVideo ? "video" : "audio");
    element = media;
    media.muted = true;
    media.preload = "metadata";
    media.onloadedmetadata = () => {
      if (!Number.isFinite(media.duration)) return finish(null);
      const video = isVideo ? (media as HTMLVideoElement) : null;
      finish({ secs: media.duration, width: video?.videoWidth ?? 0, height: video?.videoHeight ?? 0 });
    };
    media.onerror = () => finish(null);
    media.src = url;
  });
}

/** The upload fields of a probe: each only when finite and above 0. */
export function mediaFacts(probe: MediaProbe | null): { duration_ms?: number; width?: number; height?: number } {
  const out: { duration_ms?: number; width?: number; height?: number } = {};
  if (!probe) return out;
  const ok = (n: number | undefined): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;
  if (ok(probe.secs) && ok(probe.secs * 1000)) out.duration_ms = probe.secs * 1000;
  if (ok(probe.width)) out.width = probe.width;
  if (ok(probe.height)) out.height = probe.height;
  return out;
}
