// Build-time generator of the page's asset table: compresses every file of the built page with Brotli
// and writes them, with the raw window icon, as a C++ source file.
//
//   gen_asset_table <built page folder> <window icon .rgba> <output .cpp>
//
// Keys are the files' paths below the folder with a leading "/", sorted, so that the program can look
// them up by binary search.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::vector<unsigned char> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data()))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

void write_bytes(std::ostream& out, const std::string& name, const std::vector<unsigned char>& data) {
  out << "alignas(8) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(data[i]) << ',';
  }
  if (data.empty()) out << " 0";
  out << "\n};\n";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <built page folder> <window icon .rgba> <output .cpp>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back("/" + entry.path().lexically_relative(root).generic_string(), entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no files in " + root.string());

  const auto icon = read_file(argv[2]);
  if (icon.size() != 256 * 256 * 4) throw std::runtime_error("the window icon is not 256 x 256 RGBA");

  std::ostringstream out;
  out << "// Generated at build time from the built page; do not edit.\n"
         "#include \"src/bundle/asset_table.h\"\n\n"
         "namespace tolvane::ui {\n\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i)
    write_bytes(out, "asset_" + std::to_string(i), compress(read_file(files[i].second)));
  write_bytes(out, "window_icon", icon);
  out << "\nconst AssetEntry entries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    out << "    {" << cpp_string(files[i].first) << ", {asset_" << i << ", sizeof asset_" << i << "}},\n";
  out << "};\n\n}  // namespace\n\n"
         "std::span<const AssetEntry> embedded_asset_entries() { return entries; }\n\n"
         "std::span<const unsigned char> embedded_window_icon_rgba() { return window_icon; }\n\n"
         "}  // namespace tolvane::ui\n";

  const fs::path target = argv[3];
  fs::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) throw std::runtime_error("cannot write " + target.string());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "gen_asset_table: %s\n", e.what());
  return 1;
}
