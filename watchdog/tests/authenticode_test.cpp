/*
 * Checks the test an installer must pass before it is accepted: its signature must verify up to a
 * trusted root, and only then is the signer's name searched for "Microsoft" in any letter case.
 * The fixture makes one root, names it as trusted through TOLVANE_CODESIGN_ROOTS, and signs
 * generated images with certificates issued under it. The table drives the whole check, the next
 * test calls its two steps separately, and the last covers the lower-casing behind the name
 * comparison.
 */
#include "internal/agent_resources/tolvane_ui/authenticode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/tests/signing_fixture.h"
#include "windows/trust.h"

namespace watchdog::tolvane_ui {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::signing;
using tolvane::test::IsErrorWith;
using tolvane::test::IsOk;

class AuthenticodeTest : public ::testing::Test {
 protected:
  // Only root_ goes into the trusted file. A root that a test makes later, such as other_root,
  // therefore stays untrusted.
  void SetUp() override {
    root_ = make_root("Test Root");
    write_certs(dir_ / "roots.pem", {&root_});
    env_.set("TOLVANE_CODESIGN_ROOTS", (dir_ / "roots.pem").string());
  }

  Identity leaf(std::vector<std::pair<std::string, std::string>> subject, const Identity* issuer = nullptr) {
    CertSpec spec;
    spec.subject = std::move(subject);
    return make_identity(spec, issuer ? issuer : &root_);
  }

  // The chain starts with the signer; certificates after it are the issuers to go along. Different
  // seeds are used to get different images. All files share dir_, so each call in a test needs its
  // own name.
  fs::path sign(const std::string& name, std::vector<const Identity*> chain, uint8_t seed = 1) {
    fs::path in = dir_ / (name + ".in.exe"), out = dir_ / (name + ".exe");
    write_all(in, make_pe(seed));
    SignOptions o;
    o.chain = std::move(chain);
    EXPECT_EQ(sign_file(dir_.path(), in, out, o), 0);
    return out;
  }

  tolvane::test::TempDir dir_;
  tolvane::test::ScopedEnv env_;
  Identity root_;
};

const std::string kRejected = "installer failed Authenticode verification: ";

TEST_F(AuthenticodeTest, TrustThenSignerName) {
  Identity corp = leaf({{"CN", "Microsoft Corporation"}});
  Identity other = leaf({{"CN", "Contoso Ltd"}, {"O", "Microsoft"}});  // the display name is the CN
  // Issued by the trusted root, so the chain passes and the failure comes from reading the name.
  Identity nameless = leaf({{"C", "US"}});
  Identity other_root = make_root("Other Root");
  Identity stranger = leaf({{"CN", "Microsoft Corporation"}}, &other_root);

  struct Case {
    std::string name;
    // Called inside the loop, so each file is made under its own case's trace.
    std::function<fs::path()> file;
    std::string error;  // "" for success
  };
  std::vector<Case> cases = {
      {"word at the start", [&] { return sign("corp", {&corp}); }, ""},
      {"lower case, inside",
       [&] {
         Identity id = leaf({{"CN", "Code signing by microsoft for tests"}});
         return sign("lower", {&id});
       },
       ""},
      {"upper case, at the end",
       [&] {
         Identity id = leaf({{"CN", "Signed by MICROSOFT"}});
         return sign("upper", {&id});
       },
       ""},
      {"signer named otherwise", [&] { return sign("other", {&other}); },
       "installer signer \"Contoso Ltd\" is not \"Microsoft\""},
      {"quotes in the name",
       [&] {
         Identity id = leaf({{"CN", "Micro \"soft\"\\"}});
         return sign("quoted", {&id});
       },
       "installer signer \"Micro \\\"soft\\\"\\\\\" is not \"Microsoft\""},
      {"empty signer name", [&] { return sign("nameless", {&nameless}); },
       "failed to read installer signer: signer certificate has no subject name"},
      {"the word behind a zero in the name",
       [&] {
         // The explicit length keeps the bytes behind the zero: 9 + 1 + 9 = 19. The name ends at
         // the zero, so the word behind it does not count.
         Identity id = leaf({{"CN", std::string("Evil Corp\0Microsoft", 19)}});
         return sign("zero", {&id});
       },
       "installer signer \"Evil Corp\" is not \"Microsoft\""},
      {"a name that begins with a zero",
       [&] {
         // Cut at the zero, the name is empty. That is reported as a wrong name, unlike a subject
         // that has no name at all.
         Identity id = leaf({{"CN", std::string("\0Microsoft", 10)}});
         return sign("leading_zero", {&id});
       },
       "installer signer \"\" is not \"Microsoft\""},
      {"unsigned",
       [&] {
         write_all(dir_ / "unsigned.exe", make_pe(1));
         return dir_ / "unsigned.exe";
       },
       kRejected + "No signature was present in the subject."},
      {"one flipped byte in the image",
       [&] {
         std::string b = read_all(sign("flip", {&corp}));
         // Changed after signing and inside the section data, so the image no longer matches its
         // signed digest.
         b[kSectionDataOffset + 7] ^= 0x80;
         write_all(dir_ / "flipped.exe", b);
         return dir_ / "flipped.exe";
       },
       kRejected + "The digital signature of the object did not verify."},
      {"untrusted root",
       [&] {
         // The foreign root travels along, so the chain is complete and fails only because its end
         // is not in roots.pem.
         return sign("stranger", {&stranger, &other_root});
       },
       kRejected +
           "A certificate chain processed, but terminated in a root certificate which is not trusted by the "
           "trust provider."},
      {"signature copied from another file",
       [&] {
         // Both images carry a valid signature by the same signer, so only the mismatch between
         // signature and image can cause the rejection.
         std::string signed_one = read_all(sign("first", {&corp}, 1));
         std::string other_image = read_all(sign("second", {&corp}, 2));
         write_all(dir_ / "copied.exe", graft_signature(other_image, signed_one));
         return dir_ / "copied.exe";
       },
       kRejected + "The digital signature of the object did not verify."},
      {"empty file",
       [&] {
         write_all(dir_ / "empty.exe", "");
         return dir_ / "empty.exe";
       },
       kRejected + "The form specified for the subject is not one supported or known by the specified trust "
                   "provider."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verifyAuthenticode(c.file().string());
    if (c.error.empty()) {
      EXPECT_THAT(result, IsOk());
    } else {
      EXPECT_THAT(result, IsErrorWith(c.error));
    }
  }
  // Holds after the failing cases too: every path through the check has to close the trust state
  // it opened.
  EXPECT_EQ(tolvane::win::open_trust_states(), 0);
}

TEST_F(AuthenticodeTest, FailedStepsKeepTheirCause) {
  auto rejected = verifyTrustChain((dir_ / "absent.exe").string());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), kRejected + "The system cannot find the file specified.");
  ASSERT_NE(rejected.error().cause(), nullptr);
  EXPECT_EQ(rejected.error().cause()->os_code(), static_cast<int>(tolvane::win::HRESULT_FILE_NOT_FOUND));

  // Called on its own, the name step fails with its own message. In the table the same kind of
  // file never gets that far.
  write_all(dir_ / "unsigned.exe", make_pe(1));
  EXPECT_THAT(signerName((dir_ / "unsigned.exe").string()),
              IsErrorWith("CryptQueryObject failed: Cannot find the requested object."));

  // Taken as a C string this path would end at "a", so both functions must refuse it instead of
  // looking at a different file.
  std::string with_zero = (dir_ / "a").string() + std::string(1, '\0') + "b.exe";
  EXPECT_THAT(verifyAuthenticode(with_zero),
              IsErrorWith("failed to encode installer path: invalid argument"));
  EXPECT_THAT(signerName(with_zero), IsErrorWith("failed to encode installer path: invalid argument"));
}

TEST(LowerCase, SimpleMappingPerCodePoint) {
  EXPECT_EQ(lower_case("MicroSOFT"), "microsoft");
  // Each code point is mapped alone: the last sigma becomes the ordinary small one, not the form
  // used at the end of a word.
  EXPECT_EQ(lower_case("ÄÖÜ ΣΑΣ"), "äöü σασ");
  // The simple mapping gives a plain i, without the combining dot of the full mapping.
  EXPECT_EQ(lower_case("İ"), "i");
  // An invalid byte becomes U+FFFD. The literals are split because B and b are hex digits and
  // would be read as part of the escape before them.
  EXPECT_EQ(lower_case(std::string("a\xff") + "B"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace watchdog::tolvane_ui
