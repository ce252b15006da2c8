import { describe, expect, it } from "vitest";
import {
  PASSWORD_ALPHABET,
  accountBody,
  accountForm,
  accountMatches,
  brandChanges,
  brandProblems,
  employeeCap,
  generatePassword,
  iconAcceptable,
  inviteLink,
  logoType,
  percentOfBp,
  platformNames,
  sectionFrom,
  subaccountBody,
  subaccountProblem,
  visibleSections,
} from "./model";

describe("sections", () => {
  it.each([
    { name: "a sub-account asking for security gets general", o: { desktop: true, subaccount: true, brandLoaded: false }, state: { section: "security" }, want: "general" },
    { name: "a main account gets security", o: { desktop: true, subaccount: false, brandLoaded: false }, state: { section: "security" }, want: "security" },
    { name: "the brand section waits for its record", o: { desktop: true, subaccount: false, brandLoaded: false }, state: { section: "oem" }, want: "general" },
    { name: "a browser has no cache section", o: { desktop: false, subaccount: false, brandLoaded: true }, state: { section: "cache" }, want: "general" },
    { name: "an unknown section", o: { desktop: true, subaccount: false, brandLoaded: true }, state: { section: "nope" }, want: "general" },
    { name: "no state", o: { desktop: true, subaccount: false, brandLoaded: true }, state: null, want: "general" },
  ])("$name", ({ o, state, want }) => {
    expect(sectionFrom(state, visibleSections(o))).toBe(want);
  });

  it("keeps the menu order and hides the desktop sections in a browser", () => {
    expect(visibleSections({ desktop: false, subaccount: true, brandLoaded: true }).map((s) => s.label)).toEqual(["通用", "账号", "平台账号", "关于"]);
  });
});

describe("generatePassword", () => {
  it("draws bytes again above the largest multiple of the alphabet, so no character is favoured", () => {
    // 57 characters: 228 is the first byte that would wrap round to "a" again.
    const n = PASSWORD_ALPHABET.length;
    const limit = 256 - (256 % n);
    let call = 0;
    const fill = (b: Uint8Array) => {
      b.fill(call++ === 0 ? limit : 1); // the first draw is all rejected
      return b;
    };
    expect(generatePassword(fill)).toBe(`${PASSWORD_ALPHABET[1].repeat(12)}!`);
    expect(call).toBe(2);
  });

  it("gives twelve characters of the alphabet and an exclamation mark", () => {
    const p = generatePassword();
    expect(p).toMatch(new RegExp(`^[${PASSWORD_ALPHABET}]{12}!$`));
  });
});

describe("platform accounts", () => {
  const acc = {
    id: "a1",
    platform_code: "xiaohongshu",
    platform_name: "小红书",
    login_name: "Kavro_Demo",
    password: "secret-pass",
    fields: { 店铺: "旗舰店", 等级: 3 },
  };

  it.each([
    ["", "kavro_demo", true],
    ["", "旗舰", true],
    ["", "secret", false], // the password is not searched
    ["抖音", "", false],
    ["小红书", "", true],
  ])("platform %s, search %s → %s", (platform, q, want) => {
    expect(accountMatches(acc, platform, q)).toBe(want);
  });

  it("sorts the distinct platform names by Chinese collation", () => {
    expect(platformNames([{ id: "1", platform_name: "小红书" }, { id: "2", platform_name: "抖音" }, { id: "3", platform_name: "小红书" }, { id: "4" }])).toEqual(["抖音", "小红书"]);
  });

  it("an edit removing one custom field sends just that field as null", () => {
    const form = accountForm(acc);
    form.fields = form.fields.filter((f) => f.name !== "店铺");
    expect(accountBody(acc, form)).toEqual({ fields: { 店铺: null } });
  });

  it("an unchanged edit sends nothing; a JSON field is compared as JSON", () => {
    expect(accountBody(acc, accountForm(acc))).toBeNull();
    const form = accountForm(acc);
    form.fields = form.fields.map((f) => (f.name === "等级" ? { ...f, value: "4" } : f));
    expect(accountBody(acc, form)).toEqual({ fields: { 等级: 4 } });
  });

  it("a new account sends every field, rows without a name left out, no employee as null", () => {
    const form = { ...accountForm(null), platform_code: "douyin", login_name: " me ", fields: [{ name: "", value: "x" }, { name: "k", value: "v" }] };
    expect(accountBody(null, form)).toEqual({
      platform_code: "douyin",
      login_name: "me",
      phone: "",
      email: "",
      nickname: "",
      site_url: "",
      notes: "",
      password: "",
      employee_id: null,
      fields: { k: "v" },
    });
  });

  it("moving an account to another platform sends its name and domain", () => {
    const form = { ...accountForm(acc), platform_code: "", platform_name: "自建站", domain: "shop.example" };
    expect(accountBody(acc, form)).toEqual({ platform_name: "自建站", domain: "shop.example" });
  });
});

describe("sub-accounts", () => {
  const sub = { id: "s1", username: "editor", status: "active", max_employees: 2 };
  const limits = { limit: 10, allocated: 4, owner_used: 3 };

  it("caps employees at those still free plus the edited account's own", () => {
    expect(employeeCap(limits, null)).toBe(3);
    expect(employeeCap(limits, sub)).toBe(5);
    expect(employeeCap({ limit: 2, allocated: 4, owner_used: 3 }, null)).toBe(0);
    expect(employeeCap({ allocated: 4 }, null)).toBeNull();
  });

  it.each([
    { name: "new without name", form: { username: "", password: "0123456789", max: "1", active: true }, editing: null, cap: 3, bad: true },
    { name: "name with a blank", form: { username: "a b", password: "0123456789", max: "1", active: true }, editing: null, cap: 3, bad: true },
    { name: "nine characters", form: { username: "ab", password: "012345678", max: "1", active: true }, editing: null, cap: 3, bad: true },
    { name: "ten characters", form: { username: "ab", password: "0123456789", max: "1", active: true }, editing: null, cap: 3, bad: false },
    { name: "above the cap", form: { username: "ab", password: "0123456789", max: "4", active: true }, editing: null, cap: 3, bad: true },
    { name: "not a whole number", form: { username: "ab", password: "0123456789", max: "1.5", active: true }, editing: null, cap: null, bad: true },
    { name: "edit with an empty password", form: { username: "editor", password: "", max: "2", active: true }, editing: sub, cap: 5, bad: false },
  ])("$name", ({ form, editing, cap, bad }) => {
    expect(subaccountProblem(form, editing, cap) !== "").toBe(bad);
  });

  it("an edit sends only what changed; nothing when nothing did", () => {
    expect(subaccountBody({ username: "editor", password: "", max: "2", active: true }, sub)).toEqual({});
    expect(subaccountBody({ username: "editor", password: "0123456789", max: "3", active: false }, sub)).toEqual({
      max_employees: 3,
      password: "0123456789",
      status: "disabled",
    });
    expect(subaccountBody({ username: "w", password: "0123456789", max: "0", active: true }, null)).toEqual({
      username: "w",
      password: "0123456789",
      display_name: "w",
      max_employees: 0,
    });
  });
});

describe("workspace brand", () => {
  const brand = { code: "w", name: "Wendrop", color: "#4F6EF7", support: "", website: "" };
  const form = { name: "Wendrop", color: "#4f6ef7", support: "", website: "" };

  it.each([
    { name: "twenty Chinese characters", patch: { name: "品".repeat(20) }, field: undefined },
    { name: "twenty-one", patch: { name: "品".repeat(21) }, field: "name" },
    { name: "an emoji counts once", patch: { name: "😀".repeat(20) }, field: undefined },
    { name: "blank name", patch: { name: "  " }, field: "name" },
    { name: "short colour", patch: { color: "#fff" }, field: "color" },
    { name: "empty colour is the default", patch: { color: "" }, field: undefined },
    { name: "website without scheme", patch: { website: "wendrop.example" }, field: "website" },
    { name: "ftp website", patch: { website: "ftp://x" }, field: "website" },
    { name: "https website", patch: { website: "https://wendrop.example" }, field: undefined },
  ])("$name", ({ patch, field }) => {
    const problems = brandProblems({ ...form, ...patch });
    expect(Object.keys(problems)).toEqual(field ? [field] : []);
  });

  it("compares the colour without case and sends trimmed changes only", () => {
    expect(brandChanges(brand, form)).toEqual({});
    expect(brandChanges(brand, { ...form, name: " 新名 ", website: " https://a.example " })).toEqual({ name: "新名", website: "https://a.example" });
  });

  it.each([
    { file: { type: "image/png", size: 1000 }, size: { width: 1024, height: 1024 }, ok: true },
    { file: { type: "image/png", size: 1000 }, size: { width: 512, height: 512 }, ok: false },
    { file: { type: "image/png", size: 2 * 1024 * 1024 + 1 }, size: { width: 1024, height: 1024 }, ok: false },
    { file: { type: "image/jpeg", size: 1000 }, size: { width: 1024, height: 1024 }, ok: false },
  ])("icon $file.type $file.size $size.width → $ok", ({ file, size, ok }) => {
    expect(iconAcceptable(file, size)).toBe(ok);
  });

  it.each([
    [{ type: "image/png", size: 10, name: "a.png" }, "image/png"],
    [{ type: "", size: 10, name: "logo.SVG" }, "image/svg+xml"],
    [{ type: "image/svg+xml", size: 1024 * 1024 + 1, name: "a.svg" }, null],
    [{ type: "image/jpeg", size: 10, name: "a.jpg" }, null],
  ])("logo %o → %s", (file, want) => {
    expect(logoType(file)).toBe(want);
  });
});

describe("invite formats", () => {
  it.each([
    [1000, "10%"],
    [1234, "12.34%"],
    [1234.6, "12.35%"],
    [undefined, "0%"],
  ])("basis points %s → %s", (bp, want) => {
    expect(percentOfBp(bp)).toBe(want);
  });

  it("builds the link on the service address, else the page's origin, with the code encoded", () => {
    expect(inviteLink("https://api.example", "http://page", "A B")).toBe("https://api.example/login?invite=A%20B");
    expect(inviteLink("", "http://page", "KV8")).toBe("http://page/login?invite=KV8");
  });
});
