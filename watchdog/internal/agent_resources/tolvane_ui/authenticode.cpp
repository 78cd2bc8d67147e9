#include "internal/agent_resources/tolvane_ui/authenticode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "slog/slog.h"
#include "windows/trust.h"

namespace watchdog::tolvane_ui {

namespace slog = tolvane::slog;

namespace win = tolvane::win;

namespace {

// The path as the system takes it: a zero byte cannot be passed on.
tolvane::Result<std::string> encode_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return tolvane::fail(
        tolvane::Error::wrap("failed to encode installer path: ",
                             tolvane::Error(tolvane::ErrorKind::InvalidInput, "invalid argument")));
  return path;
}

}  // namespace

std::string lower_case(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);  // a code point from u_tolower always fits
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

tolvane::Status verifyTrustChain(const std::string& path) {
  ASSIGN_OR_RETURN(std::string path16, encode_path(path));
  win::WinTrustFileInfo file{path16};
  win::WinTrustData data;
  data.ui_choice = win::WTD_UI_NONE;
  data.revocation_checks = win::WTD_REVOKE_WHOLECHAIN;
  data.union_choice = win::WTD_CHOICE_FILE;
  data.file = &file;
  data.state_action = win::WTD_STATEACTION_VERIFY;
  uint32_t result = win::WinVerifyTrustEx(data);
  data.state_action = win::WTD_STATEACTION_CLOSE;
  (void)win::WinVerifyTrustEx(data);
  if (result != win::TRUST_SUCCESS)
    return tolvane::fail(
        tolvane::Error::wrap("installer failed Authenticode verification: ", win::trust_error(result)));
  return {};
}

tolvane::Result<std::string> signerName(const std::string& path) {
  ASSIGN_OR_RETURN(std::string path16, encode_path(path));
  // The message, the store and the certificate are released when they go out of scope, the certificate
  // first.
  auto object = TRY_CONTEXT("CryptQueryObject failed: ", win::CryptQueryObject(path16));
  // One call answers both the size and the content of the signer information; it fails where the size
  // query would.
  auto info = TRY_CONTEXT("CryptMsgGetParam (size) failed: ",
                          win::CryptMsgGetParam(object.msg, win::CMSG_SIGNER_CERT_INFO_PARAM, 0));
  auto cert =
      TRY_CONTEXT("CertFindCertificateInStore failed: ", win::CertFindCertificateInStore(object.store, info));
  std::string name = win::CertGetNameString(cert);
  if (name.empty()) return tolvane::fail("signer certificate has no subject name");
  // The name is the text up to its first zero: "Evil Corp\0Microsoft" is "Evil Corp".
  if (const size_t zero = name.find('\0'); zero != std::string::npos) name.resize(zero);
  return name;
}

tolvane::Status verifyAuthenticode(const std::string& path) {
  TRY(verifyTrustChain(path));
  std::string signer = TRY_CONTEXT("failed to read installer signer: ", signerName(path));
  if (lower_case(signer).find(lower_case(kExpectedPublisher)) != std::string::npos) return {};
  return tolvane::fail("installer signer " + slog::quote(signer) + " is not " +
                       slog::quote(kExpectedPublisher));
}

}  // namespace watchdog::tolvane_ui
