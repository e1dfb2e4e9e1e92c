// The asset sets used here are generated at build time from testdata/ by the real generator, so
// these tests cover the generator, the generated code and the runtime together.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <assets/embedded_assets.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <scripts_assets.hpp>
#include <site_assets.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kaldo::assets::Asset;
using kaldo::assets::AssetSet;
using kaldo::assets::decompress;
using kaldo::assets::find_asset;

namespace {

// Root of the input files on disk. The tests read these originals while they run, so the directory
// must still exist then and not only at build time.
const fs::path testdata = KALDO_TESTDATA_DIR;

// Binary mode keeps each byte as it is, which the comparisons with embedded content rely on. A
// file that cannot be opened records a failure, but the test goes on with an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both failures are recorded here and yield an empty string, so a caller's comparison with an
// empty file cannot hide a missing or undecodable asset.
std::string content_of(const AssetSet& set, std::string_view path) {
  const Asset* asset = find_asset(set, path);
  if (asset == nullptr) {
    ADD_FAILURE() << "no asset " << path;
    return {};
  }
  const auto content = decompress(*asset);
  if (!content) {
    ADD_FAILURE() << "cannot decompress " << path;
    return {};
  }
  return *content;
}

TEST(EmbeddedAssets, EveryFileBelowTheRootRoundTrips) {
  const AssetSet& set = kaldo::assets::test::site_assets();
  // These paths are seeded by hand and the walk below adds the rest. If testdata/site also held
  // one of them, it would be listed twice and the final comparison would fail.
  std::vector<std::string> expected_paths{"/icons/window.rgba", "/large.txt", "/shell.json"};
  for (const auto& entry : fs::recursive_directory_iterator(testdata / "site")) {
    if (!entry.is_regular_file()) continue;
    // For example, img/logo.svg below the site directory becomes "/img/logo.svg". generic_string()
    // gives forward slashes on every platform.
    const std::string path =
        "/" + entry.path().lexically_relative(testdata / "site").generic_string();
    expected_paths.push_back(path);
    EXPECT_EQ(content_of(set, path), read_file(entry.path())) << path;
  }
  EXPECT_EQ(content_of(set, "/large.txt"), read_file(KALDO_LARGE_TEXT));

  std::vector<std::string> actual_paths;
  for (const Asset& asset : set.assets) actual_paths.emplace_back(asset.path);
  // Only the expected list is sorted. The embedded paths keep their stored order, so a misplaced
  // entry fails the test just like a missing or extra one.
  std::ranges::sort(expected_paths);
  EXPECT_EQ(actual_paths, expected_paths) << "exactly the input files, sorted by path";
}

TEST(EmbeddedAssets, StoresCompressedDataAndTheOriginalSize) {
  const Asset* large = find_asset(kaldo::assets::test::site_assets(), "/large.txt");
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->size, 200000u);
  EXPECT_LT(large->compressed_size, large->size);
  const Asset* empty = find_asset(kaldo::assets::test::site_assets(), "/assets/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0u);
  // The result must be an optional that holds an empty string; std::nullopt, which stands for
  // failure, would not compare equal.
  EXPECT_EQ(decompress(*empty), std::string());
}

TEST(EmbeddedAssets, FindsOnlyExactPaths) {
  const AssetSet& set = kaldo::assets::test::site_assets();
  struct Case {
    std::string_view path;
    bool found;
  };
  // The rejected paths are near misses. "/index.htm" is a prefix of a real path, so a search that
  // stops at the closest entry without testing for equality would fail here, and "/assets" is a
  // directory that has files but no entry of its own.
  for (const auto& [path, found] : std::to_array<Case>({
           {"/index.html", true},
           {"/assets/index-Test123.js", true},
           {"/data/Config.JSON", true},
           {"index.html", false},
           {"/INDEX.HTML", false},
           {"/index.htm", false},
           {"/index.html/", false},
           {"//index.html", false},
           {"/assets", false},
           {"/assets/", false},
           {"/", false},
           {"", false},
       })) {
    const Asset* asset = find_asset(set, path);
    EXPECT_EQ(asset != nullptr, found) << path;
    if (asset) {
      EXPECT_EQ(asset->path, path);
    }
  }
}

TEST(EmbeddedAssets, MimeTypeFollowsTheExtension) {
  const AssetSet& set = kaldo::assets::test::site_assets();
  struct Case {
    std::string_view path;
    std::string_view mime_type;
  };
  // "/data/Config.JSON" shows that the case of the extension does not matter, while .bin and .rgba
  // get the generic binary type.
  for (const auto& [path, mime_type] : std::to_array<Case>({
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index-Test123.js", "text/javascript; charset=utf-8"},
           {"/assets/index-Test456.css", "text/css; charset=utf-8"},
           {"/assets/empty.txt", "text/plain; charset=utf-8"},
           {"/img/logo.svg", "image/svg+xml"},
           {"/data/Config.JSON", "application/json"},
           {"/shell.json", "application/json"},
           {"/bin/bytes.bin", "application/octet-stream"},
           {"/icons/window.rgba", "application/octet-stream"},
       })) {
    const Asset* asset = find_asset(set, path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->mime_type, mime_type) << path;
  }
  const Asset* mjs = find_asset(kaldo::assets::test::scripts_assets(), "/b.mjs");
  ASSERT_NE(mjs, nullptr);
  EXPECT_EQ(mjs->mime_type, "text/javascript; charset=utf-8");
}

// Expected values from `openssl dgst -sha256 -binary FILE | base64`.
TEST(EmbeddedAssets, ScriptHashIsTheCspHashSourceOfEachScript) {
  struct Case {
    const AssetSet& set;
    std::string_view hash;
  };
  for (const auto& [set, hash] : std::to_array<Case>({
           {kaldo::assets::test::site_assets(),
            "'sha256-50Jwps8/zBdO2n/ArQJAxqnnq6nNTspwg71M+fG08+k='"},
           {kaldo::assets::test::scripts_assets(),
            "'sha256-A37NHbOMIwwkh4fmD9e/wMsBAbGHtZU1tudIO+di01A=' "
            "'sha256-tdVGdT0zcJ3/UIpvLC5Uf0MiZ/uwW2jT2nT6X3van3o='"},
       })) {
    // The hashes form one string, each in single quotes and separated by one space, so their order
    // matters too. A SHA-256 digest has 32 bytes, which makes 44 base64 characters including the
    // final "=".
    EXPECT_EQ(set.script_hash, hash);
  }
}

TEST(EmbeddedAssets, AssetPathsKeepCharactersThatNeedEscaping) {
  // Unescaped, the path contains double quotes, a backslash, a non-ASCII letter, spaces and "#".
  // The content comes from odd.txt, so the embedded path differs from the file's name on disk.
  const std::string path = "/odd \"näme\" \\ #1.txt";
  EXPECT_EQ(content_of(kaldo::assets::test::scripts_assets(), path),
            read_file(testdata / "extra" / "odd.txt"));
}

TEST(EmbeddedAssets, DamagedDataIsRejected) {
  const Asset* original = find_asset(kaldo::assets::test::site_assets(), "/index.html");
  ASSERT_NE(original, nullptr);
  // With more than 8 bytes, the half used for the truncated case still has at least 4, so that
  // case differs from having no data.
  ASSERT_GT(original->compressed_size, 8u);
  // An Asset holds just a pointer to its bytes, so this copy and the garbage array must outlive
  // the table below.
  std::vector<unsigned char> with_trailer(original->data,
                                          original->data + original->compressed_size);
  with_trailer.insert(with_trailer.end(), {0x12, 0x34, 0x56});
  const std::array<unsigned char, 4> garbage{0xff, 0xff, 0xff, 0xff};

  struct Case {
    std::string_view what;
    Asset asset;
  };
  // The first four cases each change one property of a valid asset. The declared size must match
  // exactly, as one byte either way is an error. A size of 0 with no data fails as well, although
  // the embedded empty file decompresses: even empty content needs a compressed stream.
  for (const auto& [what, asset] : std::to_array<Case>({
           {"truncated",
            {.data = original->data,
            .compressed_size = original->compressed_size / 2,
            .size = original->size}},
           {"size too small",
            {.data = original->data,
            .compressed_size = original->compressed_size,
            .size = original->size - 1}},
           {"size too large",
            {.data = original->data,
            .compressed_size = original->compressed_size,
            .size = original->size + 1}},
           {"trailing bytes",
            {.data = with_trailer.data(),
            .compressed_size = with_trailer.size(),
            .size = original->size}},
           {"not Brotli", {.data = garbage.data(), .compressed_size = garbage.size(), .size = 16}},
           {"no data", {.data = nullptr, .compressed_size = 0, .size = 0}},
       })) {
    EXPECT_EQ(decompress(asset), std::nullopt) << what;
  }
}

TEST(WindowIcon, IsStraightAlphaRgbaOf32By32) {
  const std::string rgba = content_of(kaldo::assets::test::site_assets(), "/icons/window.rgba");
  // Stops the test unless there are exactly 4096 bytes, because the pixel lookup below does no
  // bounds check.
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  const auto pixel = [&](int x, int y) {
    // Rows follow each other without padding, so pixel (4, 16) starts at byte (16 * 32 + 4) * 4 =
    // 2064.
    const auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) + (y * 32 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "transparent corner";
  EXPECT_EQ(pixel(31, 31)[3], 0) << "transparent corner";
  // The parentheses around the array keep the macro from splitting its arguments at the commas.
  EXPECT_EQ(pixel(4, 16), (std::array<int, 4>{0x01, 0x52, 0x39, 255})) << "brand green, opaque";
  // Edge pixels keep the full colour of the tile when they are not premultiplied by their alpha.
  int edge_pixels = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const auto [r, g, b, a] = pixel(x, y);
      // Only partly transparent pixels can show premultiplication. At alpha 128, a green of 0x52
      // (82) would drop to about 41, well under the limit of 74 checked below.
      if (a < 96 || a == 255) continue;
      ++edge_pixels;
      EXPECT_LE(r, 8) << x << "," << y;
      EXPECT_GE(g, 0x52 - 8) << x << "," << y;
      EXPECT_LE(g, 0x69 + 8) << x << "," << y;
      EXPECT_GE(b, 0x39 - 8) << x << "," << y;
      EXPECT_LE(b, 0x49 + 8) << x << "," << y;
    }
  }
  // Without this count, an image that has no such pixels would pass the loop unchecked.
  EXPECT_GT(edge_pixels, 0) << "the tile's rounded corners are anti-aliased";
}

TEST(ShellConfig, AllowsHttpsToExactlyTheThreeServiceHosts) {
  // If the asset is missing, content_of returns an empty string and parse throws, which ends the
  // test.
  const auto config =
      nlohmann::json::parse(content_of(kaldo::assets::test::site_assets(), "/shell.json"));
  const auto& capability = config.at("app").at("security").at("capabilities").at(0);
  EXPECT_EQ(capability.at("windows"), nlohmann::json::array({"main"}));
  const auto& permissions = capability.at("permissions");
  const auto http = std::ranges::find_if(permissions, [](const nlohmann::json& p) {
    // The type is tested first because at() with a key throws on an entry that is not an object.
    return p.is_object() && p.at("identifier") == "http:default";
  });
  ASSERT_NE(http, permissions.end());
  nlohmann::json expected = nlohmann::json::array();
  for (const std::string host : KALDO_SERVICE_HOSTS) {
    ASSERT_FALSE(host.empty());
    // The doubled braces build an object with the single key "url". JSON arrays compare in order,
    // so the configuration must list the hosts in the same order as KALDO_SERVICE_HOSTS, with no
    // further entries or keys.
    expected.push_back({{"url", "https://" + host + "/**"}});
  }
  EXPECT_EQ(http->at("allow"), expected);
  // The key must be present with an explicit null, since at() throws when it is missing.
  EXPECT_TRUE(config.at("app").at("security").at("csp").is_null());
}

TEST(ShellConfig, DescribesTheSingleFixedWindow) {
  const auto config =
      nlohmann::json::parse(content_of(kaldo::assets::test::site_assets(), "/shell.json"));
  EXPECT_EQ(config.at("productName"), "KALDO Agent Setup");
  const auto& windows = config.at("app").at("windows");
  ASSERT_EQ(windows.size(), 1u);
  const auto& window = windows.at(0);
  EXPECT_EQ(window.at("label"), "main");
  EXPECT_EQ(window.at("title"), "KALDO Gerät hinzufügen");
  EXPECT_EQ(window.at("width"), 480);
  EXPECT_EQ(window.at("height"), 640);
  // Each flag, here and in the list below, has to be written out in the configuration: at() throws
  // on an absent key, so relying on a default fails the test.
  for (const auto* flag : {"center", "minimizable", "closable", "decorations", "visible", "focus"})
    EXPECT_EQ(window.at(flag), true) << flag;
  for (const auto* flag :
       {"resizable", "maximizable", "fullscreen", "maximized", "transparent", "alwaysOnTop",
        "alwaysOnBottom", "visibleOnAllWorkspaces", "contentProtected", "skipTaskbar"})
    EXPECT_EQ(window.at(flag), false) << flag;
}

}  // namespace
