#!/usr/bin/env node
// Writes Sources/VeskCore/languages/language_table_data.cc: the built-in
// language table (one line per language id, 10 tab-separated fields) and the
// curated rows. Names, grammar scopes, aliases and extensions come from the
// public npm packages tm-grammars and linguist-languages, fetched once with
// `npm pack` into a temporary folder; they are not a build dependency.
//
//   node scripts/generate_language_table.mjs            fetch, then write
//   node scripts/generate_language_table.mjs --from DIR  read DIR/<package>/package
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const PACKAGES = { "tm-grammars": "1.32.22", "linguist-languages": "9.6.0" };
const here = path.dirname(new URL(import.meta.url).pathname);
const output = path.join(here, "..", "Sources", "VeskCore", "languages", "language_table_data.cc");

// ---------------------------------------------------------------- fetching

function fetchPackages() {
  const args = process.argv.slice(2);
  if (args[0] === "--from" && args[1]) return { dir: args[1], cleanup: () => {} };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-languages-"));
  for (const [name, version] of Object.entries(PACKAGES)) {
    const tgz = execFileSync("npm", ["pack", `${name}@${version}`, "--silent"], { cwd: dir, encoding: "utf8" }).trim().split("\n").pop();
    fs.mkdirSync(path.join(dir, name));
    execFileSync("tar", ["xzf", path.join(dir, tgz), "-C", path.join(dir, name)]);
  }
  return { dir, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// ---------------------------------------------------------------- the ids and the values fixed for us

const IDS = `abap actionscript-3 ahk angular-html angular-ts apache apex applescript ara asciidoc asm astro awk ballerina
bat beancount berry bibtex bicep bird2 blade bsl c c3 cadence cairo chapel clarity clojure cmake cobol codeowners codeql
coffee common-lisp coq cpp crystal csharp css csv cue cypher d dart desktop diff docker dotenv edge elixir elm emacs-lisp
erb erlang fennel fish fluent fortran-fixed-form fortran-free-form fsharp gdresource gdscript gdshader genie gherkin
git-commit git-rebase gleam glimmer-js glimmer-ts gn go graphql groovy hack haml handlebars haskell haxe hcl hjson hlsl
html html-derivative http hurl hxml hy imba ini java javascript jinja jison json json5 jsonc jsonl jsonnet jssm jsx julia
just kdl kotlin kusto latex lean less liquid llvm log logo lua luau make markdown marko matlab mdc mdx mermaid mipsasm
mojo moonbit move narrat nextflow nextflow-groovy nim nix nsis nushell objective-c objective-cpp ocaml odin openscad
pascal perl php pkl plsql po polar postcss powerquery powershell prisma prolog proto pug puppet purescript python qml
qmldir qss r raku razor rbs reg regexp rel riscv ron rosmsg rst ruby rust sas sass scala scheme scss sdbl shaderlab
shellscript shellsession smalltalk smithy solidity soy sparql splunk sql ssh-config stata stylus surrealql svelte swift
system-verilog systemd talonscript tasl templ terraform tex toml ts-tags tsv tsx turtle twig typescript typespec typst v
vala vb verilog vhdl viml vue vue-html vue-vine vyper wasm wenyan wgsl wikitext wit wolfram xml xsl yaml zenscript zig`
  .split(/\s+/).filter(Boolean);

// Lines whose every field is fixed.
const FIXED = {
  c: ["C", "source.c", "b c cats h h.in idc opencl pc upc x xbm xpm xs", "", "tcc", "", "//", "/*", "*/"],
  python: ["Python", "source.python",
    "bzl cgi eb fcgi gyp gypi lmi py py3 pyde pyi pyp pyt pyw rpy sage sagews smk snakefile spec star tac wsgi xpy xsh",
    ".gclient buck build build.bazel deps module.bazel sconscript sconstruct snakefile tiltfile workspace workspace.bazel workspace.bzlmod wscript",
    "py pypy pypy3 python python2 python3 uv", "py", "#", "", ""],
  make: ["Makefile", "source.makefile", "mak make makefile mk mkfile",
    "bsdmakefile gnumakefile kbuild makefile makefile.am makefile.boot makefile.frag makefile.in makefile.inc makefile.pc makefile.sco makefile.wat mkfile",
    "make", "makefile", "#", "", ""],
  apache: ["Apache Conf", "source.apacheconf", "apacheconf conf envvars htaccess htgroups htpasswd vhost",
    ".htaccess apache2.conf httpd.conf", "", "", "", "", ""],
  dotenv: ["dotEnv", "source.dotenv", "env",
    ".env .env.ci .env.dev .env.development .env.development.local .env.example .env.local .env.prod .env.production .env.sample .env.staging .env.template .env.test .env.testing",
    "", "", "#", "", ""],
  typescript: ["TypeScript", "source.ts", "cts mts ts", "", "bun deno node ts-node tsx", "cts mts ts", "", "", ""],
  jsx: ["JSX", "source.js.jsx", "", "", "", "", "", "", ""],
  graphql: ["GraphQL", "source.graphql", "gql graphcool graphql graphqls", "", "", "gql", '""', '"""', '"""'],
  html: ["HTML", "text.html.basic", "hta htm html html.hl kit mtml xht xhtml", "", "", "", "//", "<!--", "-->"],
  json: ["JSON", "source.json",
    "4dform 4dproject avsc epj geojson gltf har ice ipynb json json-tmlanguage json.example jsonl maxhelp maxpat maxproj mcmeta mxt pat sarif slnlaunch tact tfstate tfstate.backup topojson webapp webmanifest yy yyp",
    ".all-contributorsrc .arcconfig .auto-changelog .c8rc .htmlhintrc .imgbotconfig .nycrc .releaserc .secrets.baseline .tern-config .tern-project .watchmanconfig bun.lock composer.lock deno.lock flake.lock mcmod.info module.bazel.lock notebook package.resolved pipfile.lock",
    "", "", "", "/*", "*/"],
};

// The interpreter column, whole; case is significant.
const INTERPRETERS = {
  applescript: "osascript", awk: "awk gawk mawk nawk", c: "tcc", clojure: "bb", coffee: "coffee",
  "common-lisp": "ccl clisp ecl lisp sbcl", crystal: "crystal", dart: "dart", elixir: "elixir", erlang: "escript",
  fennel: "fennel", fish: "fish", gn: "gn", groovy: "groovy", haskell: "runghc runhaskell runhugs", hy: "hy",
  javascript: "bun chakra d8 deno gjs js node nodejs qjs rhino v8 v8-shell", julia: "julia", lua: "lua luajit",
  luau: "luau", make: "make", nextflow: "nextflow", nushell: "nu nush", ocaml: "ocaml ocamlrun ocamlscript",
  pascal: "instantfpc", perl: "cperl perl", php: "php", pkl: "pkl", powershell: "pwsh", prolog: "swipl yap",
  python: "py pypy pypy3 python python2 python3 uv", r: "Rscript", raku: "perl6 raku rakudo",
  ruby: "jruby macruby rake rbx ruby", rust: "rust-script", scala: "scala",
  scheme: "bigloo chicken csi gosh guile r6rs scheme", shellscript: "ash bash dash ksh mksh pdksh rc sh zsh",
  typescript: "bun deno node ts-node tsx",
  wolfram: "MathKernel Mathematica MathematicaScript WolframKernel WolframNB math wolfram wolframscript",
};

// Lines reached through something other than an extension.
const NO_EXTENSIONS = new Set(`angular-html angular-ts codeowners genie git-commit git-rebase html-derivative jsonl jsx
logo mdc mojo narrat nextflow-groovy objective-cpp puppet qmldir qss rel systemd tex ts-tags tsx typst vb vue-html
vue-vine wenyan`.split(/\s+/).filter(Boolean));

// The only lines that carry whole file names.
const WITH_FILE_NAMES = new Set(`apache bat bird2 clojure cmake codeowners coffee docker dotenv elixir emacs-lisp erlang
gdresource git-commit gn groovy ini javascript json jsonc just lua make markdown nextflow nim nushell perl php puppet
python r ruby shellscript ssh-config toml viml xml yaml`.split(/\s+/).filter(Boolean));

// Comment tokens of the table: [line, block open, block close]; languages not
// named have none. Most languages that a curated row gives a comment syntax
// carry none here, as the row's wins. The table has 127 line tokens (59 "//",
// 33 "#") and 94 block pairs (75 "/*" "*/", 11 "<!--" "-->").
const S = ["//", "/*", "*/"], L = ["//", "", ""], H = ["#", "", ""], X = ["", "<!--", "-->"], B = ["", "/*", "*/"];
const COMMENTS = {
  abap: ['"', "", ""], "actionscript-3": S, ahk: [";", "/*", "*/"], "angular-html": X, "angular-ts": S, apex: S,
  applescript: ["--", "", ""], ara: S, astro: X, awk: H, ballerina: L, bat: ["REM", "", ""], beancount: [";", "", ""],
  berry: H, bicep: S, bird2: ["#", "/*", "*/"], blade: ["", "{{--", "--}}"], c3: S, cadence: S, cairo: L, chapel: S,
  clarity: [";;", "", ""], cobol: ["*>", "", ""], codeql: S, coffee: H, coq: ["", "(*", "*)"], crystal: H, css: B,
  cue: L, cypher: S, d: S, dart: B, diff: H, edge: ["", "{{--", "--}}"], elm: ["--", "", ""], fennel: [";", "", ""],
  fluent: H, "fortran-fixed-form": ["!", "", ""], "fortran-free-form": ["!", "", ""], fsharp: L,
  gdresource: [";", "", ""], gdscript: H, gdshader: S, genie: S, gherkin: H, "git-commit": H, gleam: L,
  "glimmer-js": S, "glimmer-ts": S, gn: H, groovy: B, hack: S, haml: ["-#", "", ""],
  handlebars: ["", "{{!--", "--}}"], haskell: ["--", "", ""], haxe: S, hcl: ["#", "/*", "*/"],
  hjson: ["#", "/*", "*/"], hlsl: S, "html-derivative": X, http: H, hy: [";", "", ""], imba: H, ini: [";", "", ""],
  jinja: ["", "{#", "#}"], jison: S, json5: B, jsonc: B, jsonnet: S, jssm: S, just: H, kdl: S, lean: ["--", "", ""],
  less: B, llvm: [";", "", ""], lua: ["--", "", ""], luau: ["--", "", ""], markdown: X, marko: X,
  matlab: ["%", "", ""], mdc: X, mermaid: ["%%", "", ""], mipsasm: H, mojo: H, moonbit: L, move: S, nextflow: S,
  "nextflow-groovy": S, nix: ["#", "/*", "*/"], nsis: [";", "/*", "*/"], nushell: H, odin: S, openscad: S, pascal: L,
  php: B, pkl: S, plsql: ["--", "/*", "*/"], po: H, postcss: B, powerquery: S, prisma: L, prolog: ["%", "/*", "*/"],
  proto: B, pug: L, puppet: ["#", "/*", "*/"], purescript: ["--", "", ""], qml: S, qss: B, raku: H, rbs: H,
  reg: [";", "", ""], rel: S, riscv: H, ron: S, sas: B, sass: S, scss: B, shaderlab: S, solidity: B, soy: S,
  sparql: H, sql: ["--", "/*", "*/"], "ssh-config": H, stata: S, stylus: S, surrealql: ["--", "/*", "*/"],
  "system-verilog": S, systemd: H, templ: S, tex: ["%", "", ""], "ts-tags": S, turtle: H, twig: ["", "{#", "#}"],
  typespec: S, typst: S, v: B, vala: S, vb: ["'", "", ""], verilog: S, vhdl: ["--", "", ""], viml: ['"', "", ""],
  "vue-html": X, "vue-vine": S, vyper: H, wasm: [";;", "", ""], wgsl: S, wikitext: X, wit: S,
  wolfram: ["", "(*", "*)"], xml: X, xsl: X, zenscript: S
};

// ---------------------------------------------------------------- curated rows

const CURATED_ORDER = `swift objective-c objective-cpp c cpp csharp java kotlin scala groovy go rust javascript jsx typescript
tsx vue svelte scss less css php dart proto zig v solidity glsl metal fsharp json jsonc json5 tool-settings python ruby
shellscript fish yaml toml ini conf dotenv ignore r perl elixir terraform make docker cmake nim julia powershell awk sed
sql lua haskell elm ada html xml markdown mdx clojure common-lisp emacs-lisp scheme asm latex erlang graphql ocaml bibtex
rst asciidoc diff log plaintext apple-project`.split(/\s+/).filter(Boolean);

const CURATED_EXTENSIONS = {
  swift: "swift", "objective-c": "m", "objective-cpp": "mm", c: "c h", cpp: "cc cpp cxx hpp hh hxx", csharp: "cs",
  java: "java", kotlin: "kt kts", scala: "scala", groovy: "gradle groovy", go: "go", rust: "rs", javascript: "js mjs cjs",
  jsx: "jsx", typescript: "ts mts cts", tsx: "tsx", vue: "vue", svelte: "svelte", scss: "scss", less: "less", css: "css",
  php: "php", dart: "dart", proto: "proto", zig: "zig", v: "v", solidity: "sol", glsl: "glsl", metal: "metal",
  fsharp: "fs fsx", json: "json", jsonc: "jsonc code-workspace", json5: "json5", python: "py pyi", ruby: "rb",
  shellscript: "sh bash zsh", fish: "fish", yaml: "yaml yml", toml: "toml", ini: "ini cfg", conf: "conf properties",
  dotenv: "env", ignore: "gitignore dockerignore gitattributes editorconfig", r: "r", perl: "pl pm", elixir: "ex exs",
  terraform: "tf tfvars", make: "mk makefile", docker: "dockerfile", cmake: "cmake", nim: "nim", julia: "jl",
  powershell: "ps1", awk: "awk", sed: "sed", sql: "sql", lua: "lua", haskell: "hs", elm: "elm", ada: "ada",
  html: "html htm xhtml", xml: "xml plist svg entitlements", markdown: "md markdown", mdx: "mdx", clojure: "clj cljs edn",
  "common-lisp": "lisp", "emacs-lisp": "el", scheme: "scm", asm: "asm s", latex: "tex sty cls ltx dtx", erlang: "erl hrl",
  graphql: "graphql", ocaml: "ml", bibtex: "bib", rst: "rst", asciidoc: "adoc", diff: "patch diff", log: "log",
  plaintext: "txt text", "apple-project": "strings pbxproj xcconfig lock",
};
const CURATED_FILE_NAMES = {
  "tool-settings": ".prettierrc .eslintrc", ruby: "gemfile rakefile podfile brewfile",
  shellscript: ".zshrc .zprofile .zshenv .bashrc .bash_profile .profile", dotenv: ".env",
  ignore: ".gitignore .dockerignore .gitattributes .editorconfig .npmrc", make: "makefile gnumakefile",
  docker: "dockerfile", cmake: "cmakelists.txt",
  plaintext: "license licence readme changelog authors copying procfile cname notice",
};
const CURATED_INTERPRETERS = {
  python: "python python2 python3 pypy pypy3", shellscript: "sh bash zsh dash ksh", fish: "fish", perl: "perl",
  julia: "julia", lua: "lua",
};
const groups = (text) => Object.fromEntries(
  Object.entries(text).flatMap(([value, ids]) => ids.split(/\s+/).filter(Boolean).map((id) => [id, value])));
const CURATED_COMMENTS = groups({
  "// /* */": `swift objective-c objective-cpp c cpp csharp java kotlin scala groovy go rust javascript jsx typescript tsx
    scss less php dart proto zig v solidity glsl metal fsharp jsonc json5`,
  " <!-- -->": "vue svelte html xml markdown mdx",
  " /* */": "css",
  "#": `python ruby shellscript fish yaml toml ini conf dotenv ignore r perl elixir terraform make docker cmake nim julia
    powershell awk sed`,
  "--": "sql lua haskell elm ada",
  ";": "clojure common-lisp emacs-lisp scheme asm",
  "%": "latex erlang",
  none: "json tool-settings graphql ocaml bibtex rst asciidoc diff log plaintext apple-project",
});
const CURATED_SERVERS = groups({
  swift: "swift", c: "objective-c objective-cpp c cpp", csharp: "csharp", java: "java", kotlin: "kotlin", scala: "scala",
  go: "go", rust: "rust", typescript: "javascript jsx typescript tsx", vue: "vue", svelte: "svelte", css: "scss less css",
  php: "php", dart: "dart", zig: "zig", json: "json jsonc", python: "python", ruby: "ruby", bash: "shellscript",
  yaml: "yaml", toml: "toml", elixir: "elixir", terraform: "terraform", docker: "docker", lua: "lua",
  haskell: "haskell", html: "html", ocaml: "ocaml",
});
const CURATED_LSP = { jsx: "javascriptreact", tsx: "typescriptreact" };
const CURATED_FAMILIES = groups({
  c: "objective-c objective-cpp c cpp", jvm: "java kotlin scala groovy",
  js: "javascript jsx typescript tsx vue svelte",
});
const CURATED_SYMBOLS = groups({
  stylesheet: "scss less css", keys: "json jsonc yaml", shell: "shellscript fish", sections: "toml ini conf",
  make: "make", headings: "markdown mdx",
});
const CURATED_ICONS = groups({
  data: "json jsonc json5 tool-settings yaml toml ini conf dotenv ignore xml apple-project",
  prose: "markdown mdx latex bibtex rst asciidoc diff log plaintext",
});
const CURATED_PROSE = new Set("markdown mdx latex rst asciidoc log plaintext".split(" "));
const CURATED_COLON = new Set("python yaml nim".split(" "));
const CURATED_NAMES = {
  glsl: ["GLSL", "source.cpp"], metal: ["Metal", "source.cpp"], "tool-settings": ["Tool settings", "source.json.comments"],
  conf: ["Settings file", "source.vesk-config"], ignore: ["Ignore list", "source.vesk-config"],
  sed: ["sed", "source.vesk-config"], ada: ["Ada", null], plaintext: ["Plain text", null],
  "apple-project": ["Xcode project file", null],
};

// ---------------------------------------------------------------- deriving the table

const lower = (s) => s.toLowerCase();
const bare = (s) => lower(s).replace(/^\./, "");
const sorted = (set) => [...set].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

async function derive(dir) {
  const root = (name) => path.join(dir, name, "package");
  const { grammars } = await import(pathToFileURL(path.join(root("tm-grammars"), "index.js")).href);
  const linguist = Object.values(await import(pathToFileURL(path.join(root("linguist-languages"), "index.js")).href));
  const byName = new Map(grammars.map((g) => [g.name, g]));

  // Which public languages each id stands for: the ones drawn with its grammar,
  // or named as it is; "primary" when the name itself matches.
  const info = new Map();
  for (const id of IDS) {
    const g = byName.get(id);
    if (!g) throw new Error(`tm-grammars has no grammar ${id}`);
    const grammarFile = JSON.parse(fs.readFileSync(path.join(root("tm-grammars"), "grammars", `${id}.json`), "utf8"));
    const keys = new Set([id, lower(g.displayName), ...(g.aliases || []).map(lower)]);
    const matches = linguist.filter((l) => l.tmScope === g.scopeName || keys.has(lower(l.name)) ||
      (l.aliases || []).some((a) => keys.has(lower(a))));
    const primary = matches.filter((l) => keys.has(lower(l.name)));
    const fileTypes = (grammarFile.fileTypes || []).filter((t) => t && !t.includes("/")).map(bare);
    info.set(id, { g, matches, primary, fileTypes });
  }

  // An extension some other line owns (its own grammar lists it, it is that
  // line's id, or that line's own language claims it) is left to that line;
  // one that is another line's id or alias is never taken.
  const names = new Map();
  for (const [id, { g }] of info) [id, ...(g.aliases || []).map(lower)].forEach((n) => names.set(n, id));
  const owners = new Map();
  const own = (ext, id) => { if (!owners.has(ext)) owners.set(ext, new Set()); owners.get(ext).add(id); };
  for (const [id, { primary, fileTypes }] of info) {
    if (NO_EXTENSIONS.has(id)) continue;
    own(id, id);
    fileTypes.forEach((e) => own(e, id));
    primary.forEach((l) => (l.extensions || []).forEach((e) => own(bare(e), id)));
  }

  const lines = [];
  for (const id of IDS) {
    const { g, matches, primary, fileTypes } = info.get(id);
    const comment = COMMENTS[id] || ["", "", ""];
    let fields;
    if (FIXED[id]) {
      fields = [id, ...FIXED[id]];
    } else {
      const extensions = new Set(fileTypes);
      for (const l of matches) {
        for (const e of l.extensions || []) {
          const ext = bare(e);
          const others = [...(owners.get(ext) || [])].filter((o) => o !== id);
          if (primary.includes(l) || others.length === 0) extensions.add(ext);
        }
      }
      for (const ext of extensions) if (names.has(ext) && names.get(ext) !== id) extensions.delete(ext);
      if (NO_EXTENSIONS.has(id)) extensions.clear();
      else if (extensions.size === 0) throw new Error(`no extensions for ${id}`);
      const fileNames = new Set();
      if (WITH_FILE_NAMES.has(id)) {
        matches.forEach((l) => (l.filenames || []).forEach((f) => fileNames.add(lower(f))));
        if (fileNames.size === 0) throw new Error(`no file names for ${id}`);
      }
      const aliases = new Set((g.aliases || []).map(lower));
      fields = [id, g.displayName, g.scopeName, sorted(extensions).join(" "), sorted(fileNames).join(" "),
        INTERPRETERS[id] || "", sorted(aliases).join(" "), ...comment];
    }
    if (fields.length !== 10 || fields.some((f) => /[\t\n]/.test(f))) throw new Error(`bad line ${id}`);
    lines.push(fields);
  }
  // An extension or file name that a curated row, or a line before, claims
  // for another language would never lead here: leave it out.
  for (const [column, rows] of [[3, CURATED_EXTENSIONS], [4, CURATED_FILE_NAMES]]) {
    const curatedClaims = new Map();
    for (const id of CURATED_ORDER) (rows[id] || "").split(" ").filter(Boolean).forEach((w) => curatedClaims.set(w, id));
    const firstClaims = new Map();
    for (const f of lines) {
      const keep = f[column].split(" ").filter(Boolean).filter((w) => FIXED[f[0]] ||
        ((curatedClaims.get(w) ?? f[0]) === f[0] && (firstClaims.get(w) ?? f[0]) === f[0]));
      keep.forEach((w) => { if (!firstClaims.has(w)) firstClaims.set(w, f[0]); });
      if (keep.length === 0 && f[column] !== "") throw new Error(`nothing left in column ${column + 1} of ${f[0]}`);
      f[column] = keep.join(" ");
    }
  }
  return lines;
}

// ---------------------------------------------------------------- checks against the fixed figures

function check(lines) {
  const count = (pred) => lines.filter(pred).length;
  const expect = (what, got, want) => { if (got !== want) throw new Error(`${what}: ${got}, want ${want}`); };
  expect("lines", lines.length, 231);
  expect("with extensions", count((f) => f[3] !== ""), 203);
  expect("with file names", count((f) => f[4] !== ""), 39);
  expect("with aliases", count((f) => f[6] !== ""), 78);
  expect("with interpreters", count((f) => f[5] !== ""), 40);
  expect("line comments", count((f) => f[7] !== ""), 127);
  expect("line //", count((f) => f[7] === "//"), 59);
  expect("line #", count((f) => f[7] === "#"), 33);
  expect("block pairs", count((f) => f[8] !== ""), 94);
  expect("block /*", count((f) => f[8] === "/*" && f[9] === "*/"), 75);
  expect("block <!--", count((f) => f[8] === "<!--" && f[9] === "-->"), 11);
  for (const f of lines) {
    if (f[0] !== f[0].toLowerCase()) throw new Error(`upper-case id ${f[0]}`);
    for (const i of [3, 4, 6]) if (f[i] !== f[i].toLowerCase()) throw new Error(`upper case in ${f[0]}`);
    if (f[5] !== (INTERPRETERS[f[0]] || "")) throw new Error(`interpreters of ${f[0]}`);
    if (NO_EXTENSIONS.has(f[0]) !== (f[3] === "")) throw new Error(`extensions of ${f[0]}`);
    if (WITH_FILE_NAMES.has(f[0]) !== (f[4] !== "")) throw new Error(`file names of ${f[0]}`);
  }
}

// ---------------------------------------------------------------- writing C++

// A C++ string literal; bytes outside printable ASCII as three-digit octal escapes.
function literal(text) {
  let out = '"';
  for (const byte of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(byte);
    if (c === "\t") out += "\\t";
    else if (c === "\n") out += "\\n";
    else if (c === '"' || c === "\\") out += "\\" + c;
    else if (byte < 0x20 || byte > 0x7e) out += "\\" + byte.toString(8).padStart(3, "0");
    else out += c;
  }
  return out + '"';
}

function commentCode(text) {
  if (text === "none") return "Entry::Comment::none()";
  const [line, open, close] = text.split(" ");
  const lineCode = line ? literal(line) : "std::nullopt";
  const blockCode = open ? `CommentSyntax::Block{${literal(open)}, ${literal(close)}}` : "std::nullopt";
  return `Entry::Comment::given(CommentSyntax{${lineCode}, ${blockCode}})`;
}

function entryCode(id) {
  const parts = [`.id = ${literal(id)}`];
  const named = CURATED_NAMES[id];
  if (named) {
    parts.push(`.name = ${literal(named[0])}`);
    if (named[1]) parts.push(`.grammar = ${literal(named[1])}`);
    else parts.push(".noGrammar = true");
  }
  if (CURATED_EXTENSIONS[id]) parts.push(`.extensions = ${literal(CURATED_EXTENSIONS[id])}`);
  if (CURATED_FILE_NAMES[id]) parts.push(`.fileNames = ${literal(CURATED_FILE_NAMES[id])}`);
  if (CURATED_INTERPRETERS[id]) parts.push(`.interpreters = ${literal(CURATED_INTERPRETERS[id])}`);
  if (!CURATED_COMMENTS[id]) throw new Error(`no comment rule for ${id}`);
  parts.push(`.comment = ${commentCode(CURATED_COMMENTS[id])}`);
  if (CURATED_SERVERS[id]) parts.push(`.server = ${literal(CURATED_SERVERS[id])}`);
  if (CURATED_LSP[id]) parts.push(`.lspID = ${literal(CURATED_LSP[id])}`);
  if (CURATED_COLON.has(id)) parts.push(".colon = true");
  if (CURATED_FAMILIES[id]) parts.push(`.family = ${literal(CURATED_FAMILIES[id])}`);
  if (CURATED_SYMBOLS[id]) parts.push(`.symbols = SymbolStyle::${CURATED_SYMBOLS[id]}`);
  if (CURATED_ICONS[id]) parts.push(`.icon = IconStyle::${CURATED_ICONS[id]}`);
  if (CURATED_PROSE.has(id)) parts.push(".prose = true");
  return `      {${parts.join(",\n       ")}},`;
}

function write(lines) {
  const text = lines.map((f) => f.join("\t")).join("\n");
  if (CURATED_ORDER.length !== 81) throw new Error("curated rows");
  const versions = Object.entries(PACKAGES).map(([n, v]) => `${n} ${v}`).join(" and ");
  const tableLines = lines.map((f, i) => "    " + literal(f.join("\t") + (i + 1 < lines.length ? "\n" : "")));
  const source = `// Generated by scripts/generate_language_table.mjs from ${versions}; do not edit.
// The built-in language table (one line per language, 10 tab-separated fields,
// sorted by id) and the curated rows that correct and complete it.
#include "VeskCore/languages/language_catalog.h"

namespace vesk::LanguageCatalog {

using SymbolStyle = LanguageDefinition::SymbolStyle;
using IconStyle = LanguageDefinition::IconStyle;

std::string_view builtInTable() {
  static constexpr std::string_view text =
${tableLines.join("\n")};
  return text;
}

const std::vector<Entry>& curated() {
  static const std::vector<Entry> rows = {
${CURATED_ORDER.map(entryCode).join("\n")}
  };
  return rows;
}

}  // namespace vesk::LanguageCatalog
`;
  fs.writeFileSync(output, source);
  return Buffer.byteLength(text, "utf8");
}

const { dir, cleanup } = fetchPackages();
try {
  const lines = await derive(dir);
  check(lines);
  const bytes = write(lines);
  console.log(`wrote ${path.relative(process.cwd(), output)}: ${lines.length} lines, ${bytes} bytes of table`);
} finally {
  cleanup();
}
