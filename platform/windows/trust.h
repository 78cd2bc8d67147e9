#pragma once
// Trust verification of a file's embedded Authenticode signature (the WinVerifyTrust stand-in) and the
// message and certificate calls that read its signer (CryptQueryObject, CryptMsgGetParam,
// CertFindCertificateInStore, CertGetNameString), on OpenSSL's libcrypto.
//
// A verification accepts a file only when all of this holds, checked in this order:
//  - it is a PE image (PE32 or PE32+) whose certificate table lies after the headers and ends the file,
//    and the table is its first entry, padded to 8 bytes: a PKCS #7 SignedData over an
//    SpcIndirectDataContent of a PE image, with at most 7 zero bytes behind it;
//  - no digest is SHA-1 (image, signer, timestamp) and no certificate of a chain is signed over SHA-1;
//  - the image hash (the file without the checksum, the certificate-table directory entry and the
//    table) equals the digest in that content;
//  - the first signer's certificate is in the signature, its messageDigest attribute equals the hash of
//    the content, and its signature over the signed attributes verifies with that certificate's key;
//  - the signer certificate names code signing among its extended key usages (and digital signature
//    among its key usages when it lists them), and no certificate above it restricts its usages to
//    others;
//  - the certificate chains, through the certificates carried in the signature, to a root of the
//    code-signing root store, at the time of a valid RFC 3161 timestamp of the signature when it carries
//    one, else at the current time. A timestamp counts when its token verifies against the same store
//    (at the current time), its signer may sign timestamps, and it is over this signature's value.
// Revocation is not checked: there is no revocation source to ask, whatever the request says.
//
// The code-signing root store is a PEM file named by TOLVANE_CODESIGN_ROOTS, or
// <platform root>/trust/codesign-roots.pem when that is unset or empty. It is not the TLS store: a
// certificate authority trusted for web servers is not thereby trusted for code. A missing file is an
// empty store, which trusts nothing.
//
// Files are read through a fixed buffer; only the signature itself is held in memory, up to 4 MiB.
// Failures are HRESULT codes with the system's message for them (trust_error).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::win {

// Result codes, as the system reports them (HRESULT, shown as unsigned).
inline constexpr uint32_t TRUST_SUCCESS = 0;
inline constexpr uint32_t TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr uint32_t TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr uint32_t CERT_E_ROLE = 0x800B0103;
inline constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr uint32_t TRUST_E_FAIL = 0x800B010B;
inline constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr uint32_t TRUST_E_NO_SIGNER_CERT = 0x80096002;
inline constexpr uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr uint32_t TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr uint32_t NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr uint32_t NTE_BAD_ALGID = 0x80090008;
inline constexpr uint32_t CRYPT_E_HASH_VALUE = 0x80091007;
inline constexpr uint32_t CRYPT_E_ATTRIBUTES_MISSING = 0x8009100F;
inline constexpr uint32_t CRYPT_E_FILE_ERROR = 0x80092003;
inline constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr uint32_t CRYPT_E_NO_MATCH = 0x80092009;
inline constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr uint32_t E_INVALIDARG = 0x80070057;
inline constexpr uint32_t HRESULT_FILE_NOT_FOUND = 0x80070002;  // from ERROR_FILE_NOT_FOUND
inline constexpr uint32_t HRESULT_ACCESS_DENIED = 0x80070005;   // from ERROR_ACCESS_DENIED
inline constexpr uint32_t HRESULT_FILE_TOO_LARGE = 0x800700DF;  // from ERROR_FILE_TOO_LARGE

// The system's message for a code ("Unknown error 0x%08X" for codes this stand-in never reports).
std::string trust_error_text(uint32_t code);
// An error with that message, the code as os_code() (bit pattern kept).
Error trust_error(uint32_t code);

// Where the code-signing roots are read from (see above).
std::filesystem::path codesign_roots_path();

// --- WinVerifyTrustEx with the generic verify action on one file, no user interface ---

inline constexpr uint32_t WTD_UI_NONE = 2;
inline constexpr uint32_t WTD_REVOKE_NONE = 0;
inline constexpr uint32_t WTD_REVOKE_WHOLECHAIN = 1;
inline constexpr uint32_t WTD_CHOICE_FILE = 1;
inline constexpr uint32_t WTD_STATEACTION_IGNORE = 0;
inline constexpr uint32_t WTD_STATEACTION_VERIFY = 1;
inline constexpr uint32_t WTD_STATEACTION_CLOSE = 2;
inline constexpr uint32_t WTD_UICONTEXT_EXECUTE = 0;

struct TrustState;  // what a verification keeps until it is closed

struct WinTrustFileInfo {
  std::string path;
};

struct WinTrustData {
  uint32_t ui_choice = WTD_UI_NONE;
  uint32_t revocation_checks = WTD_REVOKE_NONE;  // accepted; revocation is never checked
  uint32_t union_choice = WTD_CHOICE_FILE;
  const WinTrustFileInfo* file = nullptr;
  uint32_t state_action = WTD_STATEACTION_IGNORE;
  TrustState* state = nullptr;  // filled by a verify, released by a close
  uint32_t prov_flags = 0;
  uint32_t ui_context = WTD_UICONTEXT_EXECUTE;
};

// VERIFY (or IGNORE): verifies data.file and answers TRUST_SUCCESS or a failure code; with VERIFY the
// state is kept in data.state until a CLOSE with the same data releases it (success or not). CLOSE:
// releases the state and answers TRUST_SUCCESS. Anything but a file with the flags above: E_INVALIDARG.
uint32_t WinVerifyTrustEx(WinTrustData& data);

// How many verification states are held now (verified and not yet closed), process-wide.
int open_trust_states();

// --- The signature as a message: CryptQueryObject and what follows it ---

struct CryptMsgData;
struct CertStoreData;
struct CertContextData;

// The signed message of a file (owns it; CryptMsgClose is its destructor or close()).
class CryptMsg {
 public:
  CryptMsg() = default;
  explicit CryptMsg(std::shared_ptr<CryptMsgData> data) : data_(std::move(data)) {}
  const CryptMsgData* get() const { return data_.get(); }
  void close() { data_.reset(); }

 private:
  std::shared_ptr<CryptMsgData> data_;
};

// The certificates carried by a signature (CertCloseStore is its destructor or close()).
class CertStore {
 public:
  CertStore() = default;
  explicit CertStore(std::shared_ptr<CertStoreData> data) : data_(std::move(data)) {}
  const CertStoreData* get() const { return data_.get(); }
  void close() { data_.reset(); }

 private:
  std::shared_ptr<CertStoreData> data_;
};

// One certificate (CertFreeCertificateContext is its destructor or free()).
class CertContext {
 public:
  CertContext() = default;
  explicit CertContext(std::shared_ptr<CertContextData> data) : data_(std::move(data)) {}
  const CertContextData* get() const { return data_.get(); }
  void free() { data_.reset(); }

 private:
  std::shared_ptr<CertContextData> data_;
};

// CryptQueryObject for a file with an embedded PKCS #7 signature, in binary form. Only the signature's
// form is checked here, not its validity. Failure: the code as trust_error (CRYPT_E_NO_MATCH for a file
// without one).
struct QueriedObject {
  CryptMsg msg;
  CertStore store;
};
Result<QueriedObject> CryptQueryObject(const std::string& path);

// CMSG_SIGNER_CERT_INFO_PARAM: the issuer (DER) and serial number (DER INTEGER) of a signer's
// certificate.
inline constexpr uint32_t CMSG_SIGNER_CERT_INFO_PARAM = 7;
struct CertInfo {
  std::string issuer;
  std::string serial_number;
};

// CryptMsgGetParam with CMSG_SIGNER_CERT_INFO_PARAM: the signer at `index`. Another parameter:
// E_INVALIDARG; no such signer: CRYPT_E_NOT_FOUND (as the system's message).
Result<CertInfo> CryptMsgGetParam(const CryptMsg& msg, uint32_t param_type, uint32_t index);

// CertFindCertificateInStore with CERT_FIND_SUBJECT_CERT: the certificate of that issuer and serial
// number. None: CRYPT_E_NOT_FOUND.
Result<CertContext> CertFindCertificateInStore(const CertStore& store, const CertInfo& info);

// CertGetNameString with CERT_NAME_SIMPLE_DISPLAY_TYPE for the subject: the first of the subject's common
// name, organizational unit, organization and e-mail address attributes, else the first e-mail address
// among the subject's alternative names, else "". UTF-8.
std::string CertGetNameString(const CertContext& cert);

}  // namespace tolvane::win
