/*
 * Checks how a table of Brotli-compressed files turns a request path into bytes and a MIME type.
 * SmallTable builds a table by hand, with three corrupt entries among the good ones, and runs
 * paths through resolve_asset_request(), which normalises and falls back, and lookup_asset(),
 * which takes a key as it stands. The embedded tests compare the table compiled into the program
 * with the page build on disk, then follow the document's own links back into the table.
 */
#include "src/bundle/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvane::ui {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  // size goes in as the capacity of out and comes back as the number of bytes written, which is
  // why out is cut to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A small table: one file of each type, a nested page, a folder with its own index and a corrupt entry.
class SmallTable : public ::testing::Test {
 protected:
  SmallTable() {
    add("/a b.png", "PNG a b");
    add("/about.html", "ABOUT");
    add("/assets/app.js", "JS");
    add("/assets/logo.png", "PNG");
    add("/assets/site.css", "CSS");
    add("/assets/site.ico", "ICO");
    add("/docs/index.html", "DOCS");
    add("/index.html", "DOCUMENT");
    add("/notes.txt", "TEXT");
    // Entries that must count as absent: valid Brotli cut short, bytes that are no Brotli at all, and a
    // valid stream followed by a stray byte.
    add_raw("/broken-cut.js", [] {
      auto data = compress(std::string(5000, 'x') + "tail");
      data.resize(data.size() / 2);
      return data;
    }());
    add_raw("/broken.html", {0xff, 0xfe, 0x00, 0x13, 0x37});
    add_raw("/broken-trailing.css", [] {
      auto data = compress("OK");
      data.push_back(0x00);
      return data;
    }());
    // Entries are made in a second pass, when keys_ and data_ no longer grow, so that no
    // reallocation can move what an entry may refer to.
    for (size_t i = 0; i < keys_.size(); ++i)
      entries_.push_back({*keys_[i], data_[i]});
    // Puts the keys in ascending order, as they are in the embedded table. The corrupt entries
    // were added last, yet "/broken-cut.js" belongs before "/docs/index.html".
    std::sort(entries_.begin(), entries_.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
  }

  void add(std::string key, std::string_view text) { add_raw(std::move(key), compress(text)); }
  void add_raw(std::string key, std::vector<unsigned char> data) {
    keys_.push_back(std::make_unique<std::string>(std::move(key)));
    data_.push_back(std::move(data));
  }
  AssetTable table() const { return AssetTable(entries_); }

  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<std::vector<unsigned char>> data_;
  std::vector<AssetEntry> entries_;
};

// Two traces: "/docs/" loses its slash, finds neither "/docs" nor "/docs.html", and ends at
// "/docs/index.html". "/assets%5C%5Capp.js" decodes to two backslashes, which count as separators
// and shrink to one slash, giving "/assets/app.js". The type follows the key that answered, so
// "/missing.png" comes back as text/html.
TEST_F(SmallTable, ResolvesRequestPathsToBytesAndTypes) {
  struct Case {
    const char* path;
    const char* body;
    const char* mime;
  };
  const Case cases[] = {
      // the document
      {"", "DOCUMENT", "text/html"},
      {"/", "DOCUMENT", "text/html"},
      {"/index.html", "DOCUMENT", "text/html"},
      {"index.html", "DOCUMENT", "text/html"},
      // each type, by the key that answered
      {"/assets/app.js", "JS", "text/javascript"},
      {"/assets/site.css", "CSS", "text/css"},
      {"/assets/logo.png", "PNG", "image/png"},
      {"/assets/site.ico", "ICO", "image/vnd.microsoft.icon"},
      {"/notes.txt", "TEXT", "application/octet-stream"},
      // one trailing slash is dropped
      {"/assets/logo.png/", "PNG", "image/png"},
      // percent-encoding, also of separators and in any case
      {"/a%20b.png", "PNG a b", "image/png"},
      {"/assets%2Flogo.png", "PNG", "image/png"},
      {"/%61ssets/%6c%6F%67%6f.png", "PNG", "image/png"},
      {"/index.html%2F", "DOCUMENT", "text/html"},
      // a "%" without two hex digits stays literal and names nothing
      {"/a%2", "DOCUMENT", "text/html"},
      {"/assets/logo.png%zz", "DOCUMENT", "text/html"},
      // backslashes and repeated separators
      {"/assets\\logo.png", "PNG", "image/png"},
      {"\\assets\\site.css", "CSS", "text/css"},
      {"//assets///app.js", "JS", "text/javascript"},
      {"/assets%5C%5Capp.js", "JS", "text/javascript"},
      // fallbacks: ".html", then "/index.html", then the document
      {"/about", "ABOUT", "text/html"},
      {"/docs", "DOCS", "text/html"},
      {"/docs/", "DOCS", "text/html"},
      {"/missing.png", "DOCUMENT", "text/html"},
      {"/assets/missing/deeper.js", "DOCUMENT", "text/html"},
      {"/../index.html", "DOCUMENT", "text/html"},
      // keys compare byte for byte
      {"/Index.html", "DOCUMENT", "text/html"},
      {"/ASSETS/app.js", "DOCUMENT", "text/html"},
      // entries that do not decompress count as absent
      {"/broken.html", "DOCUMENT", "text/html"},
      {"/broken-cut.js", "DOCUMENT", "text/html"},
      {"/broken-trailing.css", "DOCUMENT", "text/html"},
  };
  auto t = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    auto asset = t.resolve_asset_request(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(text_of(asset->bytes), c.body);
    EXPECT_EQ(asset->mime_type, c.mime);
  }
}

// lookup_asset() does none of the normalising: a missing leading slash, an extra trailing one,
// another letter case, "" and "/" give nothing, where resolve_asset_request() would still answer.
TEST_F(SmallTable, LookupIsExactAndRefusesCorruptEntries) {
  auto t = table();
  EXPECT_EQ(text_of(*t.lookup_asset("/assets/app.js")), "JS");
  for (const char* key : {"/broken.html", "/broken-cut.js", "/broken-trailing.css", "assets/app.js",
                          "/assets/app.js/", "/assets/App.js", "", "/"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(t.lookup_asset(key).has_value());
  }
}

// "/index.html" is the last fallback, so with no such key both "/" and an unknown path yield an
// empty result instead of the document.
TEST(AssetTableTest, WithoutTheDocumentAPathThatNamesNothingIsNotFound) {
  auto data = compress("JS");
  const AssetEntry entries[] = {{"/app.js", data}};
  AssetTable t(entries);
  EXPECT_TRUE(t.resolve_asset_request("/app.js").has_value());
  EXPECT_FALSE(t.resolve_asset_request("/").has_value());
  EXPECT_FALSE(t.resolve_asset_request("/other.js").has_value());
}

TEST(AssetTableTest, DecompressesEntriesLargerThanOneWindow) {
  std::string big;
  // The numbers run 0, 7919, 5831 and so on and start over after 10007 steps, which gives nearly
  // 98,000 bytes of text. A decoder that stopped at a short buffer would fail the comparison.
  for (int i = 0; i < 20000; ++i)
    big += std::to_string(i * 7919 % 10007) + ",";
  auto data = compress(big);
  const AssetEntry entries[] = {{"/big.js", data}};
  auto bytes = AssetTable(entries).lookup_asset("/big.js");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(*bytes), big);
}

// The table compiled into the program.

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssetsTest, ServesEveryFileOfThePageBuildByteForByte) {
  const std::filesystem::path dist = TOLVANE_UI_PAGE_DIST;
  std::vector<std::string> built;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    // The walk also yields directories, which are no assets. The generic form gives forward
    // slashes, so a file in a subfolder becomes a key such as "/assets/velmora-logo/icon.ico".
    if (entry.is_regular_file())
      built.push_back("/" + entry.path().lexically_relative(dist).generic_string());
  }
  std::sort(built.begin(), built.end());

  auto table = AssetTable::embedded();
  std::vector<std::string> keys;
  for (const auto& e : table.entries())
    keys.emplace_back(e.key);
  // Directory iteration has no fixed order, hence the sort above. The table's keys are left as
  // they come, so equality also proves that the table itself is in order, with no file missing or
  // extra.
  ASSERT_EQ(keys, built);
  // 31 pictures, the document, one script and one stylesheet.
  EXPECT_EQ(keys.size(), 34u);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto bytes = table.lookup_asset(key);
    ASSERT_TRUE(bytes.has_value());
    // The leading slash has to go: dist / "/x" would discard dist and name an absolute path.
    EXPECT_EQ(*bytes, read_file(dist / key.substr(1)));
  }
}

TEST(EmbeddedAssetsTest, HoldsThePicturesOfThePage) {
  auto table = AssetTable::embedded();
  std::vector<std::string> pictures = {"/assets/velmora-logo/tolvane-logo-gray.ico",
                                       "/assets/velmora-logo/icon.ico",
                                       "/assets/velmora-logo/tolvane-logo.png"};
  for (const char* theme : {"light-mode", "dark-mode"}) {
    const std::string folder = std::string("/assets/velmora-logo/") + theme;
    pictures.push_back(folder + "/tolvane-logo.png");
    pictures.push_back(folder + "/tolvane-logo-pending.png");
    for (int frame = 0; frame < 12; ++frame)
      pictures.push_back(folder + "/loading/tolvane-logo-loading-" + std::to_string(frame) + ".png");
  }
  for (const auto& key : pictures) {
    SCOPED_TRACE(key);
    auto asset = table.resolve_asset_request(key);
    ASSERT_TRUE(asset.has_value());
    const bool ico = key.ends_with(".ico");
    EXPECT_EQ(asset->mime_type, ico ? "image/vnd.microsoft.icon" : "image/png");
    // The PNG branch reads up to index 23, so shorter data must stop the test first. Bytes 0 to 7
    // are the signature, 8 to 15 the length and name of the first chunk, then width and height
    // follow.
    ASSERT_GE(asset->bytes.size(), 24u);
    if (ico) {
      // ICO header: reserved 0, type 1, five images.
      EXPECT_EQ(std::vector<uint8_t>(asset->bytes.begin(), asset->bytes.begin() + 6),
                (std::vector<uint8_t>{0, 0, 1, 0, 5, 0}));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(asset->bytes.begin(), asset->bytes.begin() + 4),
                (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
      // IHDR width and height, big-endian.
      const uint32_t width =
          asset->bytes[16] << 24 | asset->bytes[17] << 16 | asset->bytes[18] << 8 | asset->bytes[19];
      const uint32_t height =
          asset->bytes[20] << 24 | asset->bytes[21] << 16 | asset->bytes[22] << 8 | asset->bytes[23];
      // The suffix includes the parent folder, so it picks the one large logo and not its
      // namesakes under light-mode and dark-mode.
      const uint32_t size = key.ends_with("velmora-logo/tolvane-logo.png") ? 275 : 44;
      EXPECT_EQ(width, size);
      EXPECT_EQ(height, size);
    }
  }
  // There is no thirteenth frame: the request falls back to the document.
  auto missing =
      table.resolve_asset_request("/assets/velmora-logo/light-mode/loading/tolvane-logo-loading-12.png");
  ASSERT_TRUE(missing.has_value());
  // A request for an image can thus be answered with a page; the type tells the two apart, not the
  // presence of an answer.
  EXPECT_EQ(missing->mime_type, "text/html");
}

TEST(EmbeddedAssetsTest, TheDocumentLoadsTheScriptAndStylesheetOfTheTable) {
  auto table = AssetTable::embedded();
  auto doc = table.resolve_asset_request("/");
  ASSERT_TRUE(doc.has_value());
  const std::string html = text_of(doc->bytes);
  // The head, in order: character set, viewport, title, the module script and the stylesheet.
  size_t at = 0;
  // The search for a part starts where the previous one was found, so a part that is present but
  // stands earlier in the page fails as well.
  for (const char* part : {"<!doctype html>", "<html lang=\"en\" --tolvane-platform=\"windows\">", "<head>",
                           "<meta charset=\"UTF-8\" />",
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
                           "maximum-scale=1.0, user-scalable=0\" "
                           "/>",
                           "<title>Brisvale</title>", "<script type=\"module\" crossorigin src=\"/assets/",
                           "<link rel=\"stylesheet\" crossorigin href=\"/assets/", "</head>",
                           "<body class=\"body\">", "<div id=\"app\"></div>", "</body>"}) {
    SCOPED_TRACE(part);
    const size_t found = html.find(part, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }

  for (const auto& [tag, mime] :
       {std::pair{std::string("<script type=\"module\" crossorigin src=\""), "text/javascript"},
        std::pair{std::string("<link rel=\"stylesheet\" crossorigin href=\""), "text/css"}}) {
    SCOPED_TRACE(tag);
    const size_t at = html.find(tag);
    ASSERT_NE(at, std::string::npos);
    const size_t start = at + tag.size();
    // Cuts out what lies between the quote that ends tag and the next quote, which is the path a
    // browser would request.
    const std::string key = html.substr(start, html.find('"', start) - start);
    EXPECT_TRUE(key.starts_with("/assets/index-")) << key;
    auto asset = table.resolve_asset_request(key);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->mime_type, mime);
    // resolve_asset_request() could have answered with a fallback; the exact lookup returning the
    // same bytes shows that the key itself is in the table.
    EXPECT_EQ(table.lookup_asset(key), asset->bytes);
  }
}

}  // namespace
}  // namespace tolvane::ui
