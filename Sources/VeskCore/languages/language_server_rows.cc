// The built-in language servers, in the catalog's order.
#include "VeskCore/languages/language_server_catalog.h"

namespace vesk::LanguageServerCatalog {

namespace {

// Used in both the Go row's install hint and its package path, so the two name the same module.
constexpr const char* kGoplsModule = "golang.org/x/tools/gopls";
// Shared by the Swift and C rows, which have no managed install, so this hint is the only install
// help they carry.
constexpr const char* kXcode = "It comes with Xcode: xcode-select --install";

using Commands = std::vector<std::vector<std::string>>;
using Words = std::vector<std::string>;

// Takes the fields in the order the rows below write them. Leaving out the last argument gives a
// server without a managed install: addLine() then returns nothing and command() adds no managed
// folder.
LanguageServerDefinition row(std::string id, std::string language, Commands commands, Words markers, Words bins,
                             std::string hint, std::optional<ManagedServer> managed = std::nullopt) {
  // The values fill the struct by position, so this order must follow the field order of
  // LanguageServerDefinition. extraExtensions stays empty, which makes languageID() use the
  // language table and means definition() finds these rows by server id alone.
  return LanguageServerDefinition{std::move(id),   std::move(language), std::move(commands), std::move(markers),
                                  std::move(bins), std::move(hint),     std::move(managed),  {}};
}

// Covers managed installs that need no package path; the Python and Go rows build theirs in full
// because they use other tools.
ManagedServer npm(std::string lock, std::string version, std::int64_t megabytes, std::string title) {
  return ManagedServer{ManagedServer::Tool::npm, std::move(lock), std::move(version), megabytes,
                       std::move(title),         std::nullopt};
}

}  // namespace

// The list is built on the first call and then shared by reference for the life of the process, so
// a caller that wants to extend it works on a copy, as shipped() does.
const std::vector<LanguageServerDefinition>& builtIn() {
  static const std::vector<LanguageServerDefinition> rows = [] {
    // Resolved under the project root by localExecutableFolders(), so root "/w" gives
    // "/w/node_modules/.bin".
    const Words node = {"node_modules/.bin"};
    // The json, html and css rows each take a copy. Their equal "web" lock is what
    // sharesInstallWith() matches, so addLine() for json also names HTML and CSS, and 94 is the
    // size of the one install, not of each row.
    const ManagedServer web = npm("web", "4.10.0", 94, "VS Code's web language servers");
    // The id must match the server name used in the language table, or definition() cannot find
    // the row. In commands, order is preference: a pyright-langserver found in any folder is taken
    // before basedpyright-langserver. Empty root markers, as for bash or yaml, let root() climb to
    // the workspace folder, or settle on the file's folder when there is none. The Go row's empty
    // lock keeps it out of any shared install.
    return std::vector<LanguageServerDefinition>{
        row("typescript", "TypeScript and JavaScript", {{"typescript-language-server", "--stdio"}},
            {"tsconfig.json", "jsconfig.json", "package.json"}, node,
            "npm install -g typescript typescript-language-server",
            npm("typescript", "6.0.3", 26, "typescript-language-server")),
        row("python", "Python",
            {{"pyright-langserver", "--stdio"},
             {"basedpyright-langserver", "--stdio"},
             {"pylsp"},
             {"jedi-language-server"},
             {"ty", "server"}},
            {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt"},
            {".venv/bin", "venv/bin", "node_modules/.bin"}, "uv tool install basedpyright, or npm install -g pyright",
            ManagedServer{ManagedServer::Tool::uv, "python", "1.40.2", 283, "basedpyright", std::nullopt}),
        row("rust", "Rust", {{"rust-analyzer"}}, {"Cargo.toml"}, {}, "rustup component add rust-analyzer"),
        row("go", "Go", {{"gopls"}}, {"go.mod"}, {}, std::string("go install ") + kGoplsModule + "@latest",
            ManagedServer{ManagedServer::Tool::go, "", "v0.24.0", 41, "gopls", kGoplsModule}),
        row("swift", "Swift", {{"sourcekit-lsp"}}, {"Package.swift"}, {}, kXcode),
        row("c", "C, C++ and Objective-C", {{"clangd"}},
            {"compile_commands.json", "compile_flags.txt", "CMakeLists.txt", "Makefile"}, {}, kXcode),
        row("bash", "Shell scripts", {{"bash-language-server", "start"}}, {}, node,
            "npm install -g bash-language-server", npm("bash", "5.8.1", 26, "bash-language-server")),
        row("yaml", "YAML", {{"yaml-language-server", "--stdio"}}, {}, node, "npm install -g yaml-language-server",
            npm("yaml", "2.0.0", 19, "yaml-language-server")),
        row("json", "JSON", {{"vscode-json-language-server", "--stdio"}}, {}, node,
            "npm install -g vscode-langservers-extracted", web),
        row("html", "HTML", {{"vscode-html-language-server", "--stdio"}}, {}, node,
            "npm install -g vscode-langservers-extracted", web),
        row("css", "CSS, SCSS and Less", {{"vscode-css-language-server", "--stdio"}}, {}, node,
            "npm install -g vscode-langservers-extracted", web),
        row("ruby", "Ruby", {{"ruby-lsp"}, {"solargraph", "stdio"}}, {"Gemfile"}, {"bin"}, "gem install ruby-lsp"),
        row("lua", "Lua", {{"lua-language-server"}}, {".luarc.json"}, {}, "brew install lua-language-server"),
        row("java", "Java", {{"jdtls"}}, {"pom.xml", "build.gradle", "build.gradle.kts"}, {}, "brew install jdtls"),
        row("kotlin", "Kotlin", {{"kotlin-lsp", "--stdio"}},
            {"settings.gradle.kts", "build.gradle.kts", "build.gradle", "pom.xml"}, {},
            "brew install JetBrains/utils/kotlin-lsp"),
        row("scala", "Scala", {{"metals"}}, {"build.sbt", "build.sc"}, {}, "cs install metals"),
        row("csharp", "C#", {{"csharp-ls"}}, {"global.json"}, {}, "dotnet tool install --global csharp-ls"),
        row("php", "PHP", {{"intelephense", "--stdio"}}, {"composer.json"}, {"vendor/bin", "node_modules/.bin"},
            "npm install -g intelephense"),
        row("dart", "Dart", {{"dart", "language-server", "--protocol=lsp"}}, {"pubspec.yaml"}, {},
            "It comes with the Dart SDK: brew install dart"),
        row("zig", "Zig", {{"zls"}}, {"build.zig"}, {}, "brew install zls"),
        row("elixir", "Elixir", {{"elixir-ls"}, {"lexical"}}, {"mix.exs"}, {}, "brew install elixir-ls"),
        row("haskell", "Haskell", {{"haskell-language-server-wrapper", "--lsp"}},
            {"stack.yaml", "cabal.project", "hie.yaml"}, {}, "ghcup install hls"),
        row("ocaml", "OCaml", {{"ocamllsp"}}, {"dune-project"}, {}, "opam install ocaml-lsp-server"),
        row("terraform", "Terraform", {{"terraform-ls", "serve"}}, {".terraform"}, {},
            "brew install hashicorp/tap/terraform-ls"),
        row("docker", "Dockerfiles", {{"docker-langserver", "--stdio"}}, {}, node,
            "npm install -g dockerfile-language-server-nodejs"),
        row("toml", "TOML", {{"taplo", "lsp", "stdio"}}, {}, {}, "brew install taplo"),
        row("vue", "Vue", {{"vue-language-server", "--stdio"}}, {"package.json"}, node,
            "npm install -g @vue/language-server"),
        row("svelte", "Svelte", {{"svelteserver", "--stdio"}}, {"package.json"}, node,
            "npm install -g svelte-language-server"),
    };
  }();
  return rows;
}

}  // namespace vesk::LanguageServerCatalog
