(async () => {
  const t0 = Date.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  while (document.readyState !== 'complete' && Date.now() - t0 < 15000) await sleep(20);
  if (window.lucide && document.querySelector('i[data-lucide]')) {
    try { window.lucide.createIcons(); } catch (e) {}
  }
  const V = __KV_VIDEOS__;
  const FPS = __KV_FPS__;
  const hasVideos = Object.keys(V).length > 0;
  const frameFile = (name, f) => {
    const n = V[name] || 0;
    if (!n) return null;
    return 'assets/' + encodeURIComponent(name) + '/' +
      String(Math.min(Math.max(f, 0), n - 1) + 1).padStart(6, '0') + '.jpg';
  };
  const settle = (img) => img.decode ? img.decode().catch(() => {}) :
    new Promise((r) => { img.onload = img.onerror = () => r(); });
  const setFrame = (f) => {
    const waits = [];
    for (const img of document.querySelectorAll('img[data-video]')) {
      const src = frameFile(img.getAttribute('data-video'), f);
      if (!src || img.getAttribute('src') === src) continue;
      img.setAttribute('src', src);
      waits.push(settle(img));
    }
    return waits;
  };
  if (hasVideos) setFrame(0);
  try {
    const html = document.documentElement.outerHTML;
    const loads = [];
    for (const face of document.fonts) {
      const family = face.family.replace(/["']/g, '');
      if (html.includes(family)) loads.push(face.load().catch(() => {}));
    }
    await Promise.all(loads);
    await document.fonts.ready;
  } catch (e) {}
  await Promise.all(Array.from(document.images).map((img) => img.complete
    ? (img.decode ? img.decode().catch(() => {}) : null)
    : new Promise((r) => {
        img.addEventListener('load', r, { once: true });
        img.addEventListener('error', r, { once: true });
        setTimeout(r, 8000);
      })));
  while (!window.__timeline && Date.now() - t0 < 10000) await sleep(30);
  const tl = window.__timeline;
  window.__kvSeek = (t) => {
    if (tl) tl.seek(t * (window.__kvK || 1), false);
    if (!hasVideos) return 1;
    const waits = setFrame(Math.round(t * FPS));
    return waits.length ? Promise.all(waits).then(() => 1) : 1;
  };
  if (tl) {
    try { tl.pause(); tl.seek(0, false); } catch (e) {
      return JSON.stringify({ ok: false, error: String(e) });
    }
  }
  if (hasVideos) await Promise.all(setFrame(0));
  if (document.getElementById('stage')) {
    document.documentElement.style.overflow = 'hidden';
    document.body.style.margin = '0';
  }
  await new Promise((r) => {
    let n = 0;
    const tick = () => { if (++n >= 2) r(); else requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    setTimeout(r, 100);
  });
  const d = tl ? Number(typeof tl.duration === 'function' ? tl.duration() : tl.duration) : 0;
  return JSON.stringify({ ok: true, timeline: !!tl, duration: tl ? d : 0 });
})()
