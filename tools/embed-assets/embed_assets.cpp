// embed-assets: writes a C++ source (and header) holding a directory's files, Brotli-compressed,
// as a kaldo::assets::AssetSet. Runs at build time; output depends only on the inputs' paths and
// contents, so repeated builds produce identical files.

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cpp_literal.hpp"
#include "sys/handle.hpp"

namespace fs = std::filesystem;
using kaldo::sys::Owned;

namespace {

constexpr std::string_view usage =
    "usage: embed-assets --output OUT.cpp --name NAME [--namespace NS] [--root DIR]\n"
    "                    [--file PATH=FILE ...] [--header OUT.hpp] [--depfile OUT.d]\n";

struct Options {
  fs::path output;
  fs::path header;
  fs::path depfile;
  std::string name;
  std::string ns = "kaldo::assets";
  std::optional<fs::path> root;
  std::vector<std::pair<std::string, fs::path>> files;
};

struct Input {
  std::string path;  // asset path, "/..."
  fs::path source;
};

struct Encoded {
  std::string path;
  std::string_view mime_type;
  std::string compressed;
  std::size_t size;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }
[[noreturn]] void fail_usage(const std::string& message) { throw UsageError(message); }

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::ranges::all_of(s, [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_namespace(std::string_view s) {
  for (;;) {
    const auto sep = s.find("::");
    if (!is_identifier(s.substr(0, sep))) return false;
    if (sep == std::string_view::npos) return true;
    s.remove_prefix(sep + 2);
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail_usage("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--output") {
      o.output = value;
    } else if (arg == "--header") {
      o.header = value;
    } else if (arg == "--depfile") {
      o.depfile = value;
    } else if (arg == "--name") {
      o.name = value;
    } else if (arg == "--namespace") {
      o.ns = value;
    } else if (arg == "--root") {
      // Without a trailing separator, so that relative paths below it come out right.
      fs::path root = fs::absolute(value).lexically_normal();
      if (!root.has_filename()) root = root.parent_path();
      o.root = root;
    } else if (arg == "--file") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) fail_usage("--file wants PATH=FILE, got: " + value);
      o.files.emplace_back(value.substr(0, eq), fs::path(value.substr(eq + 1)));
    } else {
      fail_usage("unknown option " + std::string(arg));
    }
  }
  if (o.output.empty() || o.name.empty()) fail_usage("--output and --name are required");
  if (!is_identifier(o.name)) fail_usage("--name must be a C++ identifier: " + o.name);
  if (!is_namespace(o.ns)) fail_usage("--namespace must be a C++ namespace name: " + o.ns);
  if (o.header.empty()) o.header = fs::path(o.output).replace_extension(".hpp");
  return o;
}

std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string_view mime_type_for(const std::string& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const std::string ext = lower_extension(path);
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool is_script(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == ".js" || ext == ".mjs";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) fail("cannot read " + path.string());
  return content;
}

std::string brotli(const std::string& content, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  if (out.empty()) fail("input too large to compress");
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

// The form a Content-Security-Policy hash source takes: 'sha256-<base64 of the digest>'.
std::string csp_sha256(const std::string& content) {
  const Owned<GChecksum, g_checksum_free> checksum{g_checksum_new(G_CHECKSUM_SHA256)};
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(content.data()),
                    static_cast<gssize>(content.size()));
  std::array<guint8, 32> digest{};
  gsize length = digest.size();
  g_checksum_get_digest(checksum.get(), digest.data(), &length);
  const Owned<gchar, g_free> base64{g_base64_encode(digest.data(), length)};
  return "'sha256-" + std::string(base64.get()) + "'";
}

using kaldo::tools::cpp_string_literal;

std::vector<Input> collect_inputs(const Options& o, std::vector<fs::path>& dependencies) {
  std::vector<Input> inputs;
  if (o.root) {
    if (!fs::is_directory(*o.root)) fail("not a directory: " + o.root->string());
    dependencies.push_back(*o.root);
    for (const auto& entry : fs::recursive_directory_iterator(*o.root)) {
      if (entry.is_directory()) {
        // Listed so that files added to or removed from it trigger a rerun.
        dependencies.push_back(entry.path());
      } else if (entry.is_regular_file()) {
        inputs.push_back(
            {"/" + entry.path().lexically_relative(*o.root).generic_string(), entry.path()});
      }
    }
  }
  for (const auto& [path, source] : o.files) {
    if (path.size() < 2 || path[0] != '/') fail("asset path must start with '/': " + path);
    inputs.push_back({path, source});
  }
  std::ranges::sort(inputs, {}, &Input::path);
  const auto dup = std::ranges::adjacent_find(inputs, {}, &Input::path);
  if (dup != inputs.end()) fail("two files for asset path " + dup->path);
  for (const auto& input : inputs) dependencies.push_back(input.source);
  return inputs;
}

std::string generated_header(const Options& o) {
  std::ostringstream h;
  h << "// Generated by embed-assets; do not edit.\n"
    << "#pragma once\n\n"
    << "#include <assets/embedded_assets.hpp>\n\n"
    << "namespace " << o.ns << " {\n"
    << "const ::kaldo::assets::AssetSet& " << o.name << "_assets();\n"
    << "}\n";
  return h.str();
}

std::string generated_source(const Options& o, const std::vector<Encoded>& assets,
                             const std::string& script_hash) {
  std::ostringstream s;
  s << "// Generated by embed-assets; do not edit.\n"
    << "#include " << cpp_string_literal(o.header.filename().string()) << "\n\n"
    << "namespace " << o.ns << " {\n"
    << "namespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    s << "// " << cpp_string_literal(assets[i].path) << "\n"
      << "constexpr unsigned char data_" << i << "[] = {";
    // Decimal byte lists compile quickly and avoid the length limits of string literals.
    std::size_t column = 80;
    for (const unsigned char c : assets[i].compressed) {
      const std::string item = std::to_string(c) + ",";
      if (column + item.size() > 100) {
        s << "\n    ";
        column = 4;
      }
      s << item;
      column += item.size();
    }
    s << "\n};\n\n";
  }
  s << "constexpr ::kaldo::assets::Asset table[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    s << "    {" << cpp_string_literal(assets[i].path) << ", "
      << cpp_string_literal(assets[i].mime_type) << ", data_" << i << ", sizeof data_" << i << ", "
      << assets[i].size << "},\n";
  }
  // A zero-length array is ill-formed; an empty set still gets a valid (never read) table.
  if (assets.empty()) s << "    {},\n";
  s << "};\n\n"
    << "constexpr ::kaldo::assets::AssetSet set{std::span<const ::kaldo::assets::Asset>(table, "
    << assets.size() << "), " << cpp_string_literal(script_hash) << "};\n\n"
    << "}  // namespace\n\n"
    << "const ::kaldo::assets::AssetSet& " << o.name << "_assets() { return set; }\n\n"
    << "}  // namespace " << o.ns << "\n";
  return s.str();
}

// Make/Ninja syntax: blanks and '#' escaped with a backslash, '$' doubled.
std::string depfile_path(const fs::path& path) {
  std::string out;
  for (const char c : fs::absolute(path).lexically_normal().string()) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// Written beside the target and renamed, so a failed run leaves no half-written output.
void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::vector<fs::path> dependencies;
  const std::vector<Input> inputs = collect_inputs(o, dependencies);

  std::vector<Encoded> assets;
  std::string script_hash;
  for (const auto& input : inputs) {
    const std::string content = read_file(input.source);
    const std::string_view mime = mime_type_for(input.path);
    const bool text =
        mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
    assets.push_back({input.path, mime, brotli(content, text), content.size()});
    if (is_script(input.path)) {
      if (!script_hash.empty()) script_hash += ' ';
      script_hash += csp_sha256(content);
    }
  }

  write_file(o.header, generated_header(o));
  write_file(o.output, generated_source(o, assets, script_hash));
  if (!o.depfile.empty()) {
    std::string deps = depfile_path(o.output) + ":";
    for (const auto& dep : dependencies) deps += " \\\n  " + depfile_path(dep);
    write_file(o.depfile, deps + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << usage;
    return 0;
  }
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "embed-assets: " << e.what() << "\n" << usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "embed-assets: " << e.what() << "\n";
    return 1;
  }
}
