// Command-line access to the emulated registry: set, get, delete, list.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "windows/registry.h"

namespace {

using namespace tolvane;
using namespace tolvane::win;

constexpr char kUsage[] =
    "usage: regtool set KEY NAME TYPE [DATA...]\n"
    "       regtool get KEY NAME\n"
    "       regtool delete KEY [NAME]\n"
    "       regtool list KEY\n";

// A usage error: exit code 2 after the reason and the usage text.
int usage(std::string_view why) {
  fmt::print(stderr, "regtool: {}\n{}", why, kUsage);
  return 2;
}

// Base 0 takes decimal, 0x hex and octal with a leading 0: "16", "0x10" and "020" are all 16. A
// leading minus is refused because strtoull would wrap it, turning "-1" into the largest value.
std::optional<uint64_t> parse_number(const std::string& text, uint64_t max) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an older error would otherwise look
  // like one of its own.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Text left over after the digits, as in "12x", is refused too.
  if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
  return v;
}

std::optional<std::string> parse_hex(std::string_view text) {
  std::string out;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two digits make one byte, so an odd count is refused. Both cases of letter are taken: "0aFF"
  // gives the bytes 0a and ff, and an empty text gives no bytes.
  if (text.size() % 2) return std::nullopt;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  // Unsigned, so that a byte such as ff prints as two digits and not as a negative number.
  for (unsigned char c : bytes)
    out += fmt::format("{:02x}", c);
  return out;
}

std::string show(const RegValue& v) {
  switch (v.type) {
    case REG_DWORD:
      // Data that does not convert to a number leaves the switch and is shown as hex, like the
      // types not listed here.
      if (auto d = as_dword(v)) return std::to_string(*d);
      break;
    case REG_QWORD:
      if (auto q = as_qword(v)) return std::to_string(*q);
      break;
    case REG_SZ:
    case REG_EXPAND_SZ:
      return *as_string(v);
    case REG_MULTI_SZ:
      return fmt::format("{}", fmt::join(*as_multi_string(v), "\t"));
  }
  return to_hex(v.data);
}

std::optional<RegValue> build_value(const std::string& type, const std::vector<std::string>& data) {
  // These types take exactly one DATA argument; none or several is refused.
  auto one = [&]() -> std::optional<std::string> {
    if (data.size() != 1) return std::nullopt;
    return data[0];
  };
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    auto text = one();
    if (!text) return std::nullopt;
    return RegValue::string(*text, type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ);
  }
  if (type == "REG_DWORD") {
    auto text = one();
    auto n = text ? parse_number(*text, 0xFFFFFFFFull) : std::nullopt;
    if (!n) return std::nullopt;
    return RegValue::dword(static_cast<uint32_t>(*n));
  }
  if (type == "REG_QWORD") {
    auto text = one();
    auto n = text ? parse_number(*text, UINT64_MAX) : std::nullopt;
    if (!n) return std::nullopt;
    return RegValue::qword(*n);
  }
  // Each DATA argument is one string of the list, and none at all gives an empty list.
  if (type == "REG_MULTI_SZ") return RegValue::multi_string(data);
  uint32_t number;
  if (type == "REG_BINARY") {
    number = REG_BINARY;
  } else if (type == "REG_NONE") {
    number = REG_NONE;
  } else if (auto n = parse_number(type, 0xFFFFFFFFull)) {
    // A type given by number takes its data as hex, whatever the type: "REG_DWORD 42" parses a
    // number, whereas "4 2a000000" stores those four bytes under type 4.
    number = static_cast<uint32_t>(*n);
  } else {
    return std::nullopt;
  }
  if (data.size() > 1) return std::nullopt;
  // No DATA means an empty value, which differs from hex that does not parse.
  auto bytes = data.empty() ? std::optional<std::string>("") : parse_hex(data[0]);
  if (!bytes) return std::nullopt;
  return RegValue::binary(*bytes, number);
}

// The exit code of a command line: 0, or 2 on a usage error. A refusal of the registry is the error.
Result<int> run(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("missing command or key");
  const std::string& command = args[0];
  // Split before the command is looked at, so a bad KEY is reported even when the command is
  // unknown too.
  auto root = split_root_key(args[1]);
  if (!root) return usage("KEY must begin with HKLM, HKCU or HKU");
  auto [hive, path] = *root;

  if (command == "set") {
    if (args.size() < 4) return usage("set needs KEY NAME TYPE [DATA...]");
    // The size check above keeps begin() + 4 within the arguments; with exactly four the list is
    // empty. The value is built before the key is touched, so bad DATA changes nothing in the
    // registry.
    auto value = build_value(args[3], {args.begin() + 4, args.end()});
    if (!value) return usage("bad TYPE or DATA");
    ASSIGN_OR_RETURN(const RegKey key, RegKey::create(hive, path, KEY_SET_VALUE));
    TRY(key.set_value(args[2], *value));
    return 0;
  }
  if (command == "get") {
    if (args.size() != 3) return usage("get needs KEY NAME");
    ASSIGN_OR_RETURN(const RegKey key, RegKey::open(hive, path, KEY_QUERY_VALUE));
    ASSIGN_OR_RETURN(const RegValue value, key.query_value(args[2]));
    fmt::print("{}\t{}\n", reg_type_name(value.type), show(value));
    return 0;
  }
  if (command == "delete") {
    // With a NAME only that value goes; without one the whole key goes, together with what is
    // below it.
    if (args.size() == 3) {
      ASSIGN_OR_RETURN(const RegKey key, RegKey::open(hive, path, KEY_SET_VALUE));
      TRY(key.delete_value(args[2]));
      return 0;
    }
    if (args.size() != 2) return usage("delete needs KEY [NAME]");
    // The parent of the key deletes it.
    size_t cut = path.find_last_of('\\');
    // "Software\\A\\B" splits into the parent "Software\\A" and the leaf "B". A path without a
    // backslash has the root itself as its parent, written as an empty path.
    std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
    std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    ASSIGN_OR_RETURN(const RegKey key, RegKey::open(hive, parent, KEY_ALL_ACCESS));
    TRY(key.delete_tree(leaf));
    return 0;
  }
  if (command == "list") {
    if (args.size() != 2) return usage("list needs KEY");
    ASSIGN_OR_RETURN(const RegKey key, RegKey::open(hive, path, KEY_READ));
    // Values and subkeys are both read before anything is printed, so a refusal leaves no
    // half-finished list on stdout.
    ASSIGN_OR_RETURN(const auto values, key.values());
    ASSIGN_OR_RETURN(const auto subkeys, key.subkey_names());
    // Values print as name, type and data separated by tabs; subkeys print with a trailing
    // backslash, which tells the two apart.
    for (const auto& [name, value] : values)
      fmt::print("{}\t{}\t{}\n", name, reg_type_name(value.type), show(value));
    for (const auto& name : subkeys)
      fmt::print("{}\\\n", name);
    return 0;
  }
  return usage("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the command.
  auto code = run(std::vector<std::string>(argv + 1, argv + argc));
  if (code) return *code;
  // The registry refused: exit code 1 with its text.
  fmt::print(stderr, "regtool: {}\n", code.error());
  return 1;
}
