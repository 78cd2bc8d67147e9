#pragma once
// Test fixtures for Authenticode: a minimal PE image written at run time, throwaway certificate
// authorities made with libcrypto, and signing with osslsigncode (which must be on PATH).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvane::test::signing {

namespace fs = std::filesystem;

inline void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// Offsets in the image that make_pe writes.
inline constexpr size_t kNtOffset = 0x40;
inline constexpr size_t kOptionalOffset = kNtOffset + 24;
inline constexpr size_t kChecksumOffset = kOptionalOffset + 64;
inline constexpr size_t kSecurityDirOffset = kOptionalOffset + 96 + 4 * 8;
inline constexpr size_t kSectionDataOffset = 0x200;

// A minimal valid PE32 console image: headers, one ".text" section of 0x200 bytes whose content is
// derived from `seed`, so that images of different seeds differ.
inline std::string make_pe(uint8_t seed = 1) {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, kNtOffset);
  b.replace(kNtOffset, 4, std::string("PE\0\0", 4));
  size_t coff = kNtOffset + 4;
  put16(b, coff + 0, 0x14c);    // i386
  put16(b, coff + 2, 1);        // one section
  put16(b, coff + 16, 0xE0);    // optional header size
  put16(b, coff + 18, 0x0102);  // executable, 32-bit
  size_t o = kOptionalOffset;
  put16(b, o + 0, 0x10b);      // PE32
  put32(b, o + 4, 0x200);      // size of code
  put32(b, o + 16, 0x1000);    // entry point
  put32(b, o + 20, 0x1000);    // base of code
  put32(b, o + 24, 0x2000);    // base of data
  put32(b, o + 28, 0x400000);  // image base
  put32(b, o + 32, 0x1000);    // section alignment
  put32(b, o + 36, 0x200);     // file alignment
  put16(b, o + 40, 6);         // OS version
  put16(b, o + 48, 6);         // subsystem version
  put32(b, o + 56, 0x2000);    // size of image
  put32(b, o + 60, 0x200);     // size of headers
  put16(b, o + 68, 3);         // console subsystem
  put32(b, o + 72, 0x100000);
  put32(b, o + 76, 0x1000);
  put32(b, o + 80, 0x100000);
  put32(b, o + 84, 0x1000);
  put32(b, o + 92, 16);  // data directories
  size_t s = o + 0xE0;   // section table
  b.replace(s, 5, ".text");
  put32(b, s + 8, 0x200);
  put32(b, s + 12, 0x1000);
  put32(b, s + 16, 0x200);
  put32(b, s + 20, kSectionDataOffset);
  put32(b, s + 36, 0x60000020);                     // code, execute, read
  b[kSectionDataOffset] = static_cast<char>(0xC3);  // ret
  for (size_t i = 1; i < 0x200; ++i)
    b[kSectionDataOffset + i] = static_cast<char>((i * 31 + seed * 17) & 0xff);
  return b;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

// A key pair and its certificate.
struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertSpec {
  // Subject attributes in order, e.g. {{"CN", "Example"}, {"O", "Org"}}; may be empty.
  std::vector<std::pair<std::string, std::string>> subject;
  bool ca = false;
  std::string extended_usage = "codeSigning";  // "" for none
  std::string key_usage = "critical,digitalSignature";
  std::string subject_alt_name;    // e.g. "email:a@b.example"
  long not_before_offset = -3600;  // seconds from now
  long not_after_offset = 3600L * 24 * 365;
  const EVP_MD* (*issuer_digest)() = EVP_sha256;  // the digest of the issuer's signature
};

inline Identity make_identity(const CertSpec& spec, const Identity* issuer) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"), PkeyFree{});
  id.cert.reset(X509_new(), X509Free{});
  X509* c = id.cert.get();
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& [field, value] : spec.subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after_offset);
  X509_set_pubkey(c, id.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (value.empty()) return;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, spec.ca ? "critical,keyCertSign,cRLSign" : spec.key_usage);
  if (!spec.ca) add(NID_ext_key_usage, spec.extended_usage);
  add(NID_subject_key_identifier, "hash");
  if (issuer) add(NID_authority_key_identifier, "keyid:always");
  add(NID_subject_alt_name, spec.subject_alt_name);
  X509_sign(c, issuer ? issuer->key.get() : id.key.get(), spec.issuer_digest());
  return id;
}

inline Identity make_root(const std::string& cn) {
  CertSpec spec;
  spec.subject = {{"CN", cn}};
  spec.ca = true;
  spec.not_before_offset = -3600L * 24 * 3650;
  spec.not_after_offset = 3600L * 24 * 3650;
  return make_identity(spec, nullptr);
}

inline void write_certs(const fs::path& p, const std::vector<const Identity*>& ids) {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (const Identity* id : ids)
    PEM_write_X509(f, id->cert.get());
  std::fclose(f);
}
inline void write_key(const fs::path& p, const Identity& id) {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A timestamp authority for osslsigncode's built-in timestamping.
inline Identity make_tsa(const Identity& issuer, const EVP_MD* (*issuer_digest)() = EVP_sha256) {
  CertSpec spec;
  spec.issuer_digest = issuer_digest;
  spec.subject = {{"CN", "Test Timestamp Authority"}};
  spec.extended_usage = "critical,timeStamping";
  spec.not_before_offset = -3600L * 24 * 365;
  return make_identity(spec, &issuer);
}

// Whether osslsigncode can make timestamps itself (-TSA-certs, from version 2.6 on).
inline bool osslsigncode_has_builtin_tsa() {
  return std::system("osslsigncode sign --help 2>&1 | grep -q -- -TSA-certs") == 0;
}

struct SignOptions {
  std::vector<const Identity*> chain;  // the signer first, then certificates to carry along
  const Identity* tsa = nullptr;       // RFC 3161 timestamp by this authority (with tsa_chain)
  std::vector<const Identity*> tsa_chain;
  std::time_t tsa_time = 0;       // 0: now
  std::time_t signing_time = 0;   // 0: now
  std::string digest = "sha256";  // of the image and the signature
  std::string tsa_digest;         // of the timestamp, when it differs from `digest`
};

// Signs `in` into `out` with osslsigncode; returns its exit status (0 on success) and, on failure,
// adds its output to the test's failure messages.
inline int sign_file(const fs::path& dir, const fs::path& in, const fs::path& out, const SignOptions& o) {
  static int counter = 0;
  std::string tag = std::to_string(++counter);
  fs::path certs = dir / ("certs" + tag + ".pem"), key = dir / ("key" + tag + ".pem");
  write_certs(certs, o.chain);
  write_key(key, *o.chain.front());
  std::string cmd = "osslsigncode sign -h " + o.digest + " -n Setup -certs '" + certs.string() + "' -key '" +
                    key.string() + "'";
  if (o.signing_time) cmd += " -time " + std::to_string(o.signing_time);
  std::string tsa;
  if (o.tsa) {
    fs::path tsa_certs = dir / ("tsa" + tag + ".pem"), tsa_key = dir / ("tsakey" + tag + ".pem");
    std::vector<const Identity*> tsa_ids{o.tsa};
    tsa_ids.insert(tsa_ids.end(), o.tsa_chain.begin(), o.tsa_chain.end());
    write_certs(tsa_certs, tsa_ids);
    write_key(tsa_key, *o.tsa);
    tsa = " -TSA-certs '" + tsa_certs.string() + "' -TSA-key '" + tsa_key.string() + "'";
    if (o.tsa_time) tsa += " -TSA-time " + std::to_string(o.tsa_time);
  }
  fs::path log = dir / ("sign" + tag + ".log");
  const std::string redirect = " >>'" + log.string() + "' 2>&1";
  if (o.tsa_digest.empty()) {
    cmd += tsa + " -in '" + in.string() + "' -out '" + out.string() + "'" + redirect;
  } else {
    // Signed first, then timestamped with its own digest.
    fs::path untimed = dir / ("untimed" + tag + ".exe");
    cmd += " -in '" + in.string() + "' -out '" + untimed.string() + "'" + redirect +
           " && osslsigncode add -h " + o.tsa_digest + tsa + " -in '" + untimed.string() + "' -out '" +
           out.string() + "'" + redirect;
  }
  int rc = std::system(cmd.c_str());
  if (rc != 0) ADD_FAILURE() << "osslsigncode failed: " << read_all(log);
  return rc;
}

// `image_from` with the certificate table (and its directory entry) of `signature_from`: both signed
// from unsigned images of the same size, so the tables sit at the same offset.
inline std::string graft_signature(const std::string& image_from, const std::string& signature_from) {
  std::string out = signature_from;
  uint32_t table = get32(signature_from, kSecurityDirOffset);
  for (size_t i = 0; i < table && i < image_from.size(); ++i) {
    if (i >= kSecurityDirOffset && i < kSecurityDirOffset + 8) continue;
    out[i] = image_from[i];
  }
  return out;
}

}  // namespace tolvane::test::signing
