// Runs inside the sandboxed still frame, after the page's own scripts and the
// image library. It talks to the parent only by messages: it waits for the
// page's timeline, asks for the page's "assets/" images (handed back as data
// URLs), waits for images and fonts, seeks the timeline to its end and answers
// with a PNG of #stage. It never reaches the parent page itself.
(function () {
  "use strict";
  var parentWindow = window.parent;
  var started = false;
  var nonce = null;
  var receiveAssets = null;

  function post(message) {
    message.nonce = nonce;
    parentWindow.postMessage(message, "*");
  }
  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }
  // Animation frames of a frame that is off screen may be held back by the
  // browser; a frame that does not come within 50 ms is not waited for longer.
  function keepFramesComing() {
    var nativeFrame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = function (callback) {
      var called = false;
      var once = function (time) {
        if (called) return;
        called = true;
        callback(time);
      };
      setTimeout(function () {
        once(performance.now());
      }, 50);
      return nativeFrame(once);
    };
  }
  function nextFrame() {
    return new Promise(function (resolve) {
      window.requestAnimationFrame(function () {
        resolve();
      });
    });
  }

  async function render(request) {
    keepFramesComing();
    var deadline = Date.now() + request.timelineMs;
    while (!window.__timeline) {
      if (Date.now() >= deadline) throw new Error("页面没有 window.__timeline");
      await sleep(50);
    }
    var images = Array.prototype.filter.call(document.images, function (img) {
      return (img.getAttribute("src") || "").indexOf("assets/") === 0;
    });
    if (images.length > 0) {
      var names = [];
      images.forEach(function (img) {
        var name = img.getAttribute("src").slice("assets/".length);
        if (names.indexOf(name) < 0) names.push(name);
      });
      var urls = await new Promise(function (resolve) {
        receiveAssets = resolve;
        post({ type: "need-assets", names: names });
      });
      await Promise.all(
        images.map(function (img) {
          var url = urls[img.getAttribute("src").slice("assets/".length)];
          if (!url) return null;
          img.src = url;
          return img.decode().catch(function () {});
        }),
      );
    }
    if (document.fonts && document.fonts.ready) await document.fonts.ready;
    var timeline = window.__timeline;
    var duration = typeof timeline.duration === "function" ? Number(timeline.duration()) : Number(timeline.duration);
    var target = Math.max(0, (Number.isFinite(duration) ? duration : 0) - 0.001);
    if (typeof timeline.seek === "function") {
      timeline.seek(Math.max(0, target - 0.05), true);
      timeline.seek(target, true);
    }
    await nextFrame();
    await nextFrame();
    var stage = document.getElementById("stage");
    if (!stage) throw new Error("页面没有 #stage");
    return window.htmlToImage.toPng(stage, { width: request.width, height: request.height, pixelRatio: 1 });
  }

  window.addEventListener("message", function (event) {
    if (event.source !== parentWindow || !event.data || typeof event.data !== "object") return;
    var message = event.data;
    if (message.type === "start" && !started) {
      started = true;
      nonce = message.nonce;
      render(message).then(
        function (png) {
          post({ type: "done", png: png });
        },
        function (error) {
          post({ type: "failed", error: String((error && error.message) || error || "渲染失败") });
        },
      );
    } else if (message.type === "assets" && message.nonce === nonce && receiveAssets) {
      var take = receiveAssets;
      receiveAssets = null;
      take(message.urls || {});
    }
  });
})();
