// Runs in the page's head before the first paint: applies the stored theme's
// fixed start-up colours and the stored accent, so the page never flashes the
// wrong colours before the application starts. The build inlines it with its
// data (start-up colours per theme, the accent table) in place of BOOT_DATA.
(function (data) {
  var read = function (key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  };
  var id = read("kavro:desktop:color-theme-id");
  if (!data.themes[id]) id = "kavro.light";
  var dark = id === "kavro.dark";
  var root = document.documentElement;
  var tokens = data.themes[id];
  root.setAttribute("data-desktop-color-theme", id);
  root.setAttribute("data-desktop-theme-kind", dark ? "dark" : "light");
  root.style.colorScheme = dark ? "dark" : "light";
  for (var name in tokens) root.style.setProperty(name, tokens[name]);

  var hex = function (n) {
    return ("0" + Math.round(n).toString(16)).slice(-2);
  };
  var mix = function (c, t) {
    var out = "#";
    for (var i = 1; i < 7; i += 2) {
      var v = parseInt(c.slice(i, i + 2), 16);
      out += hex(v * (1 - t) + 255 * t);
    }
    return out;
  };
  var brand = read("kavro:desktop:brand-accent");
  brand = brand && /^#[0-9a-f]{6}$/i.test(brand) ? brand.toLowerCase() : null;
  var chosen = read("kavro:desktop:accent");
  var pair = null;
  if (brand && (chosen === "brand" || !chosen || !data.accents[chosen])) {
    pair = dark ? [mix(brand, 0.4), mix(brand, 0.55)] : [brand, mix(brand, 0.12)];
  } else if (chosen && chosen !== "violet" && data.accents[chosen]) {
    pair = data.accents[chosen][dark ? "dark" : "light"];
  }
  if (pair) {
    var rgb = [1, 3, 5].map(function (i) {
      return parseInt(pair[0].slice(i, i + 2), 16);
    });
    root.style.setProperty("--color-accent", pair[0]);
    root.style.setProperty("--color-accent-hover", pair[1]);
    root.style.setProperty("--color-accent-rgb", rgb.join(", "));
  }
  var meta = document.querySelector('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.appendChild(meta);
  }
  meta.content = tokens["--desktop-titlebar-bg"];
})(BOOT_DATA);
