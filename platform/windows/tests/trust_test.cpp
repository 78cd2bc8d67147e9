/*
 * Checks the Authenticode verifier against PE images that are built, signed with osslsigncode and
 * then damaged at run time. The fixture makes a fresh root and signer, writes the root to a PEM
 * file and points TOLVANE_CODESIGN_ROOTS at it, so that file decides which chains end in trust.
 * Tests sign an image or rewrite its bytes, pass the path through a verify and close pair, and
 * compare the code with the expected one. Verification state must be closed after each verify, and
 * open_trust_states() is used to show that nothing stays open. The last tests follow the separate
 * query path from a file to its signer's display name.
 */
#include "windows/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/tests/signing_fixture.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::signing;
using test::IsErrorWith;
using test::IsOkAndHolds;

// Holds what the tests share: one folder for inputs, outputs, keys and logs, the environment
// override, and a signer issued directly by the configured root.
class TrustTest : public ::testing::Test {
 protected:
  // The root has to exist before the signer, because make_identity takes the issuer's name and key
  // from it. The leaf keeps the CertSpec defaults: codeSigning usage, valid from an hour ago for a
  // year, certified over SHA-256.
  void SetUp() override {
    root_ = make_root("Test Code Signing Root");
    CertSpec leaf;
    leaf.subject = {{"CN", "Contoso Software Signing"}, {"O", "Contoso"}};
    signer_ = make_identity(leaf, &root_);
    write_certs(dir_ / "roots.pem", {&root_});
    env_.set("TOLVANE_CODESIGN_ROOTS", (dir_ / "roots.pem").string());
    write_all(dir_ / "unsigned.exe", make_pe(1));
  }

  // Signs a fresh image of `seed` and answers the signed file's path.
  fs::path sign(const std::string& name, SignOptions options, uint8_t seed = 1) {
    // Both paths come from `name`, so calls within one test use different names to keep their
    // files apart.
    fs::path in = dir_ / (name + ".in.exe"), out = dir_ / (name + ".exe");
    write_all(in, make_pe(seed));
    // An empty chain stands for the default signer. It must be filled in here because sign_file
    // takes the signing key from chain.front(). `options` is a copy, so the caller's object stays
    // as it was.
    if (options.chain.empty()) options.chain = {&signer_};
    // EXPECT does not stop the test: the path is returned even when signing failed, and the
    // verification that follows is then likely to fail as well.
    EXPECT_EQ(sign_file(dir_.path(), in, out, options), 0);
    return out;
  }

  // Writes altered bytes beside the signed files. An existing file of that name is truncated,
  // which lets a loop reuse one name for all its cases.
  fs::path variant(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    write_all(p, content);
    return p;
  }

  // Runs one full cycle on a path. `data` carries the state from the first call to the second and
  // points at `file`, so both must live until the close.
  static uint32_t verify(const fs::path& path) {
    WinTrustFileInfo file{path.string()};
    WinTrustData data;
    // The certificates made by make_identity name no revocation source, yet good files are
    // expected to succeed: asking for revocation checks must not turn the lack of such data into a
    // failure.
    data.revocation_checks = WTD_REVOKE_WHOLECHAIN;
    data.file = &file;
    data.state_action = WTD_STATEACTION_VERIFY;
    uint32_t code = WinVerifyTrustEx(data);
    // `code` is already saved, since the close call returns a result of its own. Without the
    // close, the open_trust_states() checks at the end of the tests would fail.
    data.state_action = WTD_STATEACTION_CLOSE;
    (void)WinVerifyTrustEx(data);
    return code;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  Identity root_, signer_;
};

// The first identity signs; the others only travel along as certificates. The pointers are
// borrowed, so the identities must outlive the call to sign_file.
SignOptions by(std::vector<const Identity*> chain) {
  SignOptions o;
  o.chain = std::move(chain);
  return o;
}

// With an RFC 3161 timestamp by `tsa` at `at` (0: now), signed at the same time.
SignOptions timestamped(SignOptions o, const Identity* tsa, std::time_t at = 0) {
  // With `at` 0, sign_file passes neither -time nor -TSA-time, and osslsigncode uses the current
  // time for both.
  o.tsa = tsa;
  o.tsa_time = at;
  o.signing_time = at;
  return o;
}

// Hex so that a failing case prints a readable code.
std::string hex(uint32_t code) {
  // "0x" plus eight digits and the terminator take 11 bytes, which fits.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", code);
  return b;
}

// Each case departs from the good one in a single respect, so its code shows which check caught
// it. The lambdas sign only when the loop reaches their case and capture the identities by
// reference, which is why these are locals of the test body.
TEST_F(TrustTest, VerifiesSignaturesAndChains) {
  CertSpec expired_spec;
  expired_spec.subject = {{"CN", "Expired Signer"}};
  // Valid from 30 days ago until 10 days ago: well formed and issued by the trusted root, but over
  // by now.
  expired_spec.not_before_offset = -3600L * 24 * 30;
  expired_spec.not_after_offset = -3600L * 24 * 10;
  Identity expired = make_identity(expired_spec, &root_);
  CertSpec server_spec;
  server_spec.subject = {{"CN", "Web Server"}};
  server_spec.extended_usage = "serverAuth";
  Identity server = make_identity(server_spec, &root_);
  CertSpec no_usage_spec;
  no_usage_spec.subject = {{"CN", "No Usage"}};
  no_usage_spec.extended_usage = "";
  Identity no_usage = make_identity(no_usage_spec, &root_);
  Identity other_root = make_root("Other Root");
  CertSpec stranger_spec;
  stranger_spec.subject = {{"CN", "Stranger"}};
  Identity stranger = make_identity(stranger_spec, &other_root);
  CertSpec intermediate_spec;
  intermediate_spec.subject = {{"CN", "Intermediate"}};
  intermediate_spec.ca = true;
  Identity intermediate = make_identity(intermediate_spec, &root_);
  CertSpec deep_spec;
  deep_spec.subject = {{"CN", "Deep Signer"}};
  Identity deep = make_identity(deep_spec, &intermediate);
  CertSpec sha1_spec;
  sha1_spec.subject = {{"CN", "Signer Certified With SHA-1"}};
  sha1_spec.issuer_digest = EVP_sha1;
  Identity sha1_certified = make_identity(sha1_spec, &root_);
  // Same name and issuer as the good intermediate, with a new key and a SHA-1 signature by the
  // root. The leaf below it is certified over SHA-256, so only the check of the intermediate's own
  // certificate can fail.
  CertSpec sha1_intermediate_spec = intermediate_spec;
  sha1_intermediate_spec.issuer_digest = EVP_sha1;
  Identity sha1_intermediate = make_identity(sha1_intermediate_spec, &root_);
  Identity below_sha1 = make_identity(deep_spec, &sha1_intermediate);
  SignOptions sha1_signed;
  sha1_signed.digest = "sha1";

  struct Case {
    std::string name;
    std::function<fs::path()> file;
    uint32_t code;
  };
  std::vector<Case> cases = {
      {"good", [&] { return sign("good", {}); }, TRUST_SUCCESS},
      {"through an intermediate it carries",
       [&] {
         return sign("deep", by({&deep, &intermediate}));
       },
       TRUST_SUCCESS},
      {"intermediate missing", [&] { return sign("deep_alone", by({&deep})); }, CERT_E_CHAINING},
      {"unsigned", [&] { return dir_ / "unsigned.exe"; }, TRUST_E_NOSIGNATURE},
      {"untrusted root carried along",
       [&] {
         // Carrying the root lets the chain be built to its end, where the root turns out not to
         // be configured. The next case leaves it out, so the issuer cannot be found and the code
         // is CERT_E_CHAINING instead.
         return sign("stranger", by({&stranger, &other_root}));
       },
       CERT_E_UNTRUSTEDROOT},
      {"untrusted root not carried", [&] { return sign("stranger2", by({&stranger})); }, CERT_E_CHAINING},
      {"server certificate", [&] { return sign("server", by({&server})); }, CERT_E_WRONG_USAGE},
      {"no extended usage", [&] { return sign("no_usage", by({&no_usage})); }, CERT_E_WRONG_USAGE},
      {"expired, no timestamp", [&] { return sign("expired", by({&expired})); }, CERT_E_EXPIRED},
      {"one flipped byte in the image",
       [&] {
         std::string b = read_all(sign("flip", {}));
         // Offset 0x240 lies in the section data, which the image digest covers. A byte of the
         // checksum or of the security directory entry would not do, as the digest skips those.
         b[kSectionDataOffset + 0x40] ^= 0x01;
         return variant("flipped.exe", b);
       },
       TRUST_E_BAD_DIGEST},
      {"signature copied from another file",
       [&] {
         // The seeds give two images of equal size and different content. The result has the image
         // bytes of `theirs` and the intact signature of `mine`, so only the image digest
         // disagrees.
         std::string mine = read_all(sign("mine", {}, 1));
         std::string theirs = read_all(sign("theirs", {}, 2));
         return variant("copied.exe", graft_signature(theirs, mine));
       },
       TRUST_E_BAD_DIGEST},
      {"flipped byte inside the signer's signature",
       [&] {
         std::string b = read_all(sign("sigflip", {}));
         // The signer's signature value is the last thing before the certificate table's padding in a
         // signature without unsigned attributes: flip a byte of the ECDSA value near the end.
         size_t end = b.size();
         // Steps back over the zero padding, so `end` is one past the last nonzero byte. Should
         // the signature value itself end in a zero, that is dropped too, but end - 3 still falls
         // inside its last integer of about 32 bytes. The flip changes no DER length, so the
         // structure still parses.
         while (end > 0 && b[end - 1] == '\0')
           --end;
         b[end - 3] ^= 0x01;
         return variant("sigflip_bad.exe", b);
       },
       NTE_BAD_SIGNATURE},
      // SHA-1 proves nothing (chosen-prefix collisions): not for the image, the signature or a certificate.
      {"image digest and signature over SHA-1", [&] { return sign("sha1", sha1_signed); }, NTE_BAD_ALGID},
      {"signer certified with SHA-1", [&] { return sign("sha1_cert", by({&sha1_certified})); },
       TRUST_E_CERT_SIGNATURE},
      {"intermediate certified with SHA-1",
       [&] {
         return sign("sha1_ca", by({&below_sha1, &sha1_intermediate}));
       },
       TRUST_E_CERT_SIGNATURE},
  };
  for (const auto& c : cases) {
    // Set before the file is made, so that a signing failure is also reported under the case's
    // name.
    SCOPED_TRACE(c.name);
    fs::path file = c.file();
    EXPECT_EQ(hex(verify(file)), hex(c.code));
  }
  // Refused files count as well: their state must be released by the close just like that of
  // accepted ones.
  EXPECT_EQ(open_trust_states(), 0);
}

// The chain is verified at the time of a valid timestamp: an expired signer passes when the timestamp
// falls inside its validity.
TEST_F(TrustTest, TimestampSetsTheVerificationTime) {
  if (!osslsigncode_has_builtin_tsa()) GTEST_SKIP() << "osslsigncode cannot make timestamps itself";
  const std::time_t now = std::time(nullptr);
  CertSpec expired_spec;
  expired_spec.subject = {{"CN", "Expired Signer"}};
  expired_spec.not_before_offset = -3600L * 24 * 30;
  expired_spec.not_after_offset = -3600L * 24 * 10;
  Identity expired = make_identity(expired_spec, &root_);
  Identity other_root = make_root("Other Root");
  Identity tsa = make_tsa(root_);
  Identity stranger_tsa = make_tsa(other_root);
  Identity sha1_certified_tsa = make_tsa(root_, EVP_sha1);
  // 20 days ago lies between the signer's limits of 30 and 10 days ago. The timestamp authorities
  // are valid from a year ago and the roots from ten years ago, so the signer's validity is the
  // only one in question.
  const std::time_t in_validity = now - 3600L * 24 * 20;
  // Setting tsa_digest makes sign_file sign first and add the timestamp in a second osslsigncode
  // run. This happens for "sha256" too, so that case shows that the two-step route works and the
  // SHA-1 case fails for its digest alone.
  auto timestamped_with = [&](std::string digest) {
    SignOptions o = timestamped(by({&expired}), &tsa, in_validity);
    o.tsa_digest = std::move(digest);
    return o;
  };
  struct Case {
    std::string name;
    std::function<fs::path()> file;
    uint32_t code;
  };
  // A timestamp that is not accepted is not an error of its own: the chain is then judged at the
  // current time, which for this signer gives CERT_E_EXPIRED. The late timestamp is valid but
  // gives a time after the expiry, with the same result.
  std::vector<Case> cases = {
      {"expired, timestamped while valid",
       [&] { return sign("expired_ts", timestamped(by({&expired}), &tsa, in_validity)); }, TRUST_SUCCESS},
      {"expired, timestamped after expiry",
       [&] { return sign("expired_late", timestamped(by({&expired}), &tsa)); }, CERT_E_EXPIRED},
      {"expired, timestamp by an untrusted authority",
       [&] { return sign("expired_bad_tsa", timestamped(by({&expired}), &stranger_tsa, in_validity)); },
       CERT_E_EXPIRED},
      {"good with timestamp", [&] { return sign("good_ts", timestamped({}, &tsa)); }, TRUST_SUCCESS},
      // A timestamp over SHA-1 proves no time.
      {"expired, timestamp added later over SHA-256",
       [&] { return sign("expired_added", timestamped_with("sha256")); }, TRUST_SUCCESS},
      {"expired, timestamp added later over SHA-1",
       [&] { return sign("expired_sha1_ts", timestamped_with("sha1")); }, CERT_E_EXPIRED},
      {"expired, timestamp authority certified with SHA-1",
       [&] {
         return sign("expired_sha1_tsa", timestamped(by({&expired}), &sha1_certified_tsa, in_validity));
       },
       CERT_E_EXPIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(verify(c.file())), hex(c.code));
  }
}

// A signed image whose content digest was rewritten to match a changed image: only the messageDigest
// attribute still catches it.
TEST_F(TrustTest, RewrittenContentDigestFailsOnTheMessageDigest) {
  std::string signed_bytes = read_all(sign("base", {}));
  uint32_t table = get32(signed_bytes, kSecurityDirOffset);
  // Computes the Authenticode image digest in three runs: up to the checksum at 0x98, from 0x9C to
  // the security directory entry at 0xD8, and from 0xE0 to the certificate table. The skipped
  // fields and the table change when a file is signed, so they cannot be part of what is signed.
  auto digest_of = [&](const std::string& b) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, b.data(), kChecksumOffset);
    EVP_DigestUpdate(ctx, b.data() + kChecksumOffset + 4, kSecurityDirOffset - kChecksumOffset - 4);
    EVP_DigestUpdate(ctx, b.data() + kSecurityDirOffset + 8, table - kSecurityDirOffset - 8);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(md), len);
  };
  // Must be taken before the change, as it is the byte string to look for in the signature.
  // Finding it also proves that digest_of agrees with osslsigncode.
  std::string old_digest = digest_of(signed_bytes);
  std::string changed = signed_bytes;
  changed[kSectionDataOffset + 0x10] ^= 0x5a;
  std::string new_digest = digest_of(changed);
  // The search starts at the table, so only the copy inside the signature can match. Both digests
  // are 32 bytes long, so the replacement moves nothing and the DER lengths stay right.
  size_t at = changed.find(old_digest, table);
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, new_digest.size(), new_digest);
  EXPECT_EQ(hex(verify(variant("rewritten.exe", changed))), hex(CRYPT_E_HASH_VALUE));
}

// One signed file is verified again and again while only the root store changes. The expected code
// changes with it, so roots kept from an earlier call would break this test. A store file that
// does not exist acts as an empty one and gives CERT_E_CHAINING.
TEST_F(TrustTest, RootStoreIsTheConfiguredOneOnly) {
  fs::path good = sign("good", {});
  env_.set("TOLVANE_CODESIGN_ROOTS", (dir_ / "missing.pem").string());
  EXPECT_EQ(hex(verify(good)), hex(CERT_E_CHAINING));
  // Unset: the platform root's store, here absent.
  test::PlatformRoot platform;
  env_.unset("TOLVANE_CODESIGN_ROOTS");
  EXPECT_EQ(codesign_roots_path(), platform.path() / "trust" / "codesign-roots.pem");
  EXPECT_EQ(hex(verify(good)), hex(CERT_E_CHAINING));
  fs::create_directories(platform.path() / "trust");
  write_certs(platform.path() / "trust" / "codesign-roots.pem", {&root_});
  EXPECT_EQ(hex(verify(good)), hex(TRUST_SUCCESS));
}

// The DER of the signature in the certificate table at `table` of a signed image.
std::string signature_der(const std::string& image, uint32_t table) {
  // Skips the 8-byte entry header; `p` is then at the outer DER tag and p[1] is its length byte.
  // Expects the table offset of a signed image.
  const auto* p = reinterpret_cast<const unsigned char*>(image.data()) + table + 8;
  size_t length = p[1], header = 2;
  // In the long form the low seven bits count the length bytes that follow. For 30 82 05 DC,
  // `header` becomes 4 and `length` 0x5DC, or 1500, so 1504 bytes are returned, without any
  // padding behind them.
  if (length & 0x80) {
    header += length & 0x7f;
    length = 0;
    for (size_t i = 2; i < header; ++i)
      length = (length << 8) | p[i];
  }
  return image.substr(table + 8, header + length);
}

// Hostile files: each gets a clear code, never a crash, a hang or a large allocation.
TEST_F(TrustTest, MalformedFilesAreRefused) {
  // A signature whose length is not a multiple of 8, so that padding follows it (ECDSA signatures vary
  // in length: a few signings give one).
  std::string good;
  // Signs up to 16 times and stops at the first signature that needs padding. If none did, the
  // assertion below ends the test, as the padding cases would have nothing to work on.
  for (int i = 0;
       i < 16 && (good.empty() || signature_der(good, get32(good, kSecurityDirOffset)).size() % 8 == 0); ++i)
    good = read_all(sign("good" + std::to_string(i), {}));
  const uint32_t table = get32(good, kSecurityDirOffset);
  const std::string der = signature_der(good, table);
  ASSERT_NE(der.size() % 8, 0u);
  // Between 1 and 7: a signature of 1501 bytes leaves a remainder of 5 and needs 3 bytes.
  const size_t padding = 8 - der.size() % 8;
  auto with_dir = [&](std::string b, uint32_t offset, uint32_t size) {
    put32(b, kSecurityDirOffset, offset);
    put32(b, kSecurityDirOffset + 4, size);
    return b;
  };
  // Rewrites the header of the first entry: length in four bytes, then revision and type in two
  // each. The image comes in by value, so `good` stays intact for the other cases.
  auto with_entry = [&](std::string b, uint32_t length, uint16_t revision, uint16_t type) {
    put32(b, table, length);
    put16(b, table + 4, revision);
    put16(b, table + 6, type);
    return b;
  };
  // An unsigned image followed by 5 MiB of zeros. The directory and the entry header agree on that
  // size and the table ends with the file, so size is the only ground for refusal.
  std::string huge_table = make_pe(1);
  size_t huge_at = huge_table.size();
  huge_table.append(5u << 20, '\0');
  huge_table = with_dir(huge_table, static_cast<uint32_t>(huge_at), 5u << 20);
  put32(huge_table, huge_at, 5u << 20);
  put16(huge_table, huge_at + 4, 0x0200);
  put16(huge_table, huge_at + 6, 0x0002);
  // The entry header is kept, so the file passes the table checks and fails only when the
  // signature is decoded.
  std::string garbage = good;
  for (size_t i = table + 8; i < good.size(); ++i)
    garbage[i] = static_cast<char>(0xA5);
  std::string bad_nt = good;
  // Near the top of the 32-bit range: adding the 24 bytes up to the optional header would wrap
  // round to 8 in 32-bit arithmetic and seem to lie inside the file.
  put32(bad_nt, 0x3C, 0xFFFFFFF0);
  std::string pe32_plus_short = good;
  // In PE32+ the directories start at offset 112 of the optional header, so the fifth one ends at
  // 152, beyond the declared 100 bytes.
  put16(pe32_plus_short, kOptionalOffset, 0x20b);
  put16(pe32_plus_short, kNtOffset + 4 + 16, 100);  // optional header too small for the directory
  std::string few_dirs = good;
  // The security directory has index 4, so a count of 4 leaves it out although its bytes are still
  // there.
  put32(few_dirs, kOptionalOffset + 92, 4);
  // The certificate table rebuilt around the signature's DER: an entry of `content`, then `pad` (zeros
  // up to 8 bytes when not given), then `after`.
  auto rebuilt = [&](const std::string& content, std::optional<std::string> pad = std::nullopt,
                     const std::string& after = "") {
    std::string entry(8, '\0');
    // The entry's length counts its header and `content`, but not `pad` or `after`. The directory
    // size set below counts them all, so the table always reaches the end of the file and a
    // refusal comes from what is inside it.
    put32(entry, 0, static_cast<uint32_t>(8 + content.size()));
    put16(entry, 4, 0x0200);
    put16(entry, 6, 0x0002);
    entry += content;
    // The outer remainder gives 0 rather than 8 when the entry is already aligned.
    entry += pad.value_or(std::string((8 - entry.size() % 8) % 8, '\0')) + after;
    std::string b = good.substr(0, table) + entry;
    put32(b, kSecurityDirOffset + 4, static_cast<uint32_t>(entry.size()));
    return b;
  };
  // `padding` is at least 1 here, so back() is valid; with 3 the bytes are two zeros and an 'x'.
  std::string dirty_padding(padding, '\0');
  dirty_padding.back() = 'x';

  struct Case {
    std::string name;
    std::string content;
    uint32_t code;
  };
  // A table that does not fit the file makes the form unknown, while one that fits but has no
  // usable first entry counts as no signature. Some offsets and sizes are chosen to wrap:
  // 0xFFFFFFF0 + 16 is 0 in 32 bits. Bytes behind the signature must be refused because the image
  // digest does not cover the table, so they could change without breaking the signature.
  std::vector<Case> cases = {
      {"empty", "", TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"not an image", "just some text that is long enough to hold a DOS header, but is not one at all..",
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"truncated in the headers", good.substr(0, 0x100), TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"truncated in the table", good.substr(0, table + 40), TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"data after the table", good + std::string(16, 'x'), TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"header offset past the end", bad_nt, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"optional header too small", pe32_plus_short, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"fewer than five directories", few_dirs, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"table past the end", with_dir(good, table, 0xFFFFFFF0), TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"table offset past the end", with_dir(good, 0xFFFFFFF0, 16), TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"table overlapping the headers", with_dir(good, 0x10, static_cast<uint32_t>(good.size() - 0x10)),
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"table too small", with_dir(good, table, 4), TRUST_E_NOSIGNATURE},
      {"entry longer than the table", with_entry(good, 0xFFFFFFFF, 0x0200, 2), TRUST_E_NOSIGNATURE},
      {"entry shorter than its header", with_entry(good, 4, 0x0200, 2), TRUST_E_NOSIGNATURE},
      {"entry of another type", with_entry(good, get32(good, table), 0x0200, 1), TRUST_E_NOSIGNATURE},
      {"signature over the size limit", huge_table, HRESULT_FILE_TOO_LARGE},
      {"signature that is not DER", garbage, CRYPT_E_ASN1_BADTAG},
      // The first entry, padded to 8 bytes, is the whole table; behind the signature there is only that
      // padding, counted in the entry's length or not.
      {"the signature's table rebuilt", rebuilt(der), TRUST_SUCCESS},
      {"the padding counted in the entry", rebuilt(der + std::string(padding, '\0')), TRUST_SUCCESS},
      {"a second entry", rebuilt(der, std::nullopt, rebuilt("junk!!!!").substr(table)),
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"an unsigned payload after the entry", rebuilt(der, std::nullopt, std::string(4096, 'p')),
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"more padding than alignment needs", rebuilt(der, std::string(padding + 8, '\0')),
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"a payload inside the entry behind the signature", rebuilt(der + std::string(4096, 'p')),
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"zeros inside the entry beyond the padding", rebuilt(der + std::string(padding + 8, '\0')),
       TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"a byte inside the entry behind the signature", rebuilt(der + "x"), TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"a padding byte that is not zero", rebuilt(der, dirty_padding), TRUST_E_SUBJECT_FORM_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(verify(variant("case.exe", c.content))), hex(c.code));
  }
  EXPECT_EQ(hex(verify(dir_ / "absent.exe")), hex(HRESULT_FILE_NOT_FOUND));
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // verifier has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.exe").c_str(), 0600), 0);
  EXPECT_EQ(hex(verify(dir_ / "fifo.exe")), hex(TRUST_E_SUBJECT_FORM_UNKNOWN));
  EXPECT_EQ(open_trust_states(), 0);
}

// A verify that fails leaves a state open just as one that succeeds, hence the unsigned file. The
// close reports TRUST_SUCCESS whatever the verdict was, and clears the pointer.
TEST_F(TrustTest, StateLivesFromVerifyToClose) {
  fs::path good = sign("good", {});
  for (const fs::path& file : {good, dir_ / "unsigned.exe"}) {
    WinTrustFileInfo info{file.string()};
    WinTrustData data;
    data.file = &info;
    data.state_action = WTD_STATEACTION_VERIFY;
    (void)WinVerifyTrustEx(data);
    EXPECT_NE(data.state, nullptr);
    EXPECT_EQ(open_trust_states(), 1);
    data.state_action = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(WinVerifyTrustEx(data), TRUST_SUCCESS);
    EXPECT_EQ(data.state, nullptr);
    EXPECT_EQ(open_trust_states(), 0);
  }
  WinTrustData no_file;
  no_file.state_action = WTD_STATEACTION_VERIFY;
  EXPECT_EQ(hex(WinVerifyTrustEx(no_file)), hex(E_INVALIDARG));
}

// Goes from the file to its embedded message, from there to the identifying data of signer 0, and
// uses that to find the certificate in the store that came with the object. The first step that
// fails returns its error.
Result<std::string> signer_name_of(const fs::path& file) {
  ASSIGN_OR_RETURN(QueriedObject object, CryptQueryObject(file.string()));
  ASSIGN_OR_RETURN(CertInfo info, CryptMsgGetParam(object.msg, CMSG_SIGNER_CERT_INFO_PARAM, 0));
  ASSIGN_OR_RETURN(CertContext cert, CertFindCertificateInStore(object.store, info));
  return CertGetNameString(cert);
}

// The name comes from the common name, then the unit, then the organization, whatever their order
// in the subject: "Unit" wins although "Org" stands before it. An e-mail address from the subject
// or the alternative name serves when these are absent. With only a country and a town the result
// is an empty string, not an error.
TEST_F(TrustTest, SimpleDisplayNameOfTheSigner) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string alt_name;
    std::string name;
  };
  std::vector<Case> cases = {
      {{{"C", "US"}, {"O", "Org"}, {"CN", "Common Name"}, {"OU", "Unit"}}, "", "Common Name"},
      {{{"O", "Org"}, {"OU", "Unit"}}, "", "Unit"},
      {{{"C", "US"}, {"O", "Org Only"}}, "", "Org Only"},
      {{{"emailAddress", "signer@example.test"}}, "", "signer@example.test"},
      {{{"C", "US"}}, "email:alt@example.test", "alt@example.test"},
      {{{"C", "US"}, {"L", "Town"}}, "", ""},
      {{{"CN", "Zoë Ünïcode Signing"}}, "", "Zoë Ünïcode Signing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.subject = c.subject;
    spec.subject_alt_name = c.alt_name;
    Identity id = make_identity(spec, &root_);
    EXPECT_THAT(signer_name_of(sign("named" + std::to_string(++n), by({&id}))), IsOkAndHolds(c.name));
  }
}

// Querying reports an unsigned file as CRYPT_E_NO_MATCH, where verifying gives
// TRUST_E_NOSIGNATURE. The signed file has a single signer, so index 1 is already past the end,
// and a made-up CertInfo matches no certificate in the store.
TEST_F(TrustTest, QueryNeedsAnEmbeddedSignature) {
  EXPECT_THAT(CryptQueryObject((dir_ / "unsigned.exe").string()),
              IsErrorWith(trust_error_text(CRYPT_E_NO_MATCH)));
  EXPECT_THAT(CryptQueryObject((dir_ / "absent.exe").string()),
              IsErrorWith(trust_error_text(HRESULT_FILE_NOT_FOUND)));
  auto object = CryptQueryObject(sign("good", {}).string());
  ASSERT_TRUE(object.has_value());
  EXPECT_THAT(CryptMsgGetParam(object->msg, CMSG_SIGNER_CERT_INFO_PARAM, 1),
              IsErrorWith(trust_error_text(CRYPT_E_NOT_FOUND)));
  EXPECT_THAT(CertFindCertificateInStore(object->store, CertInfo{"x", "y"}),
              IsErrorWith(trust_error_text(CRYPT_E_NOT_FOUND)));
}

}  // namespace
}  // namespace tolvane::win
