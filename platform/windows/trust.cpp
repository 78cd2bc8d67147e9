/*
 * Checks the Authenticode signature of a Windows PE image with OpenSSL and reports the outcome in
 * Windows trust codes. To verify, it opens the file, finds the ranges to hash and the certificate
 * table from the PE headers, parses the PKCS #7 blob, then checks the image digest, signer, key
 * usage and chain in turn; the first failure decides the code. The query functions parse the same
 * blob without verifying it and hand out message, store and certificate handles. State from a
 * verify call lives until a close call, and a process-wide counter tracks the open ones.
 */
#include "windows/trust.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/handle.h"
#include "windows/platform_root.h"

namespace tolvane::win {

namespace {

// Larger signatures are refused rather than read into memory.
constexpr uint64_t kMaxSignatureSize = 4u << 20;
// Hashing reuses one buffer of this size, so memory use does not grow with the image.
constexpr size_t kReadChunk = 64 * 1024;

// Checked in two places that must agree: the content type of the PKCS #7 message and the signed
// contentType attribute of its signer.
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kSpcPeImageDataOid = "1.3.6.1.4.1.311.2.1.15";
constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertRevision1 = 0x0100;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

using Pkcs7Ptr = UniqueHandle<PKCS7, PKCS7_free>;
using X509Ptr = UniqueHandle<X509, X509_free>;
using StorePtr = UniqueHandle<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = UniqueHandle<X509_STORE_CTX, X509_STORE_CTX_free>;
using MdCtxPtr = UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using ObjPtr = UniqueHandle<ASN1_OBJECT, ASN1_OBJECT_free>;
using SigPtr = UniqueHandle<X509_SIG, X509_SIG_free>;
using BioPtr = UniqueHandle<BIO, BIO_free_all>;
using TsVerifyPtr = UniqueHandle<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using TstInfoPtr = UniqueHandle<TS_TST_INFO, TS_TST_INFO_free>;
using NamePtr = UniqueHandle<X509_NAME, X509_NAME_free>;
using IntegerPtr = UniqueHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamesPtr = UniqueHandle<GENERAL_NAMES, GENERAL_NAMES_free>;

// Frees the elements along with the stack. A plain stack free would leak each ASN1_TYPE the
// decoder allocated.
void free_any_seq(ASN1_SEQUENCE_ANY* s) {
  sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
}
using AnySeqPtr = UniqueHandle<ASN1_SEQUENCE_ANY, free_any_seq>;

// OPENSSL_free is a macro.
void free_openssl(void* p) {
  OPENSSL_free(p);
}
using OpensslBytes = UniqueHandle<unsigned char, free_openssl>;

// The `len` bytes an OpenSSL encoder allocated at `out`, freed; nothing when it failed (len <= 0).
std::string take_bytes(unsigned char* out, int len) {
  // Taking ownership before the test frees the buffer on the failure path too.
  const OpensslBytes owner(out);
  if (!owner || len <= 0) return {};
  return std::string(reinterpret_cast<const char*>(owner.get()), static_cast<size_t>(len));
}

// Turns a bare Windows code into the error that the Result and Status functions here return, with
// its text and kind filled in by trust_error.
tl::unexpected<Error> fail_code(uint32_t code) {
  return fail(trust_error(code));
}

// PE fields are little-endian and may sit at any alignment, so they are assembled byte by byte: 0b
// 01 gives 0x010b.
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before the shift, because shifting a promoted int left by 24
// could reach its sign bit. The bytes 80 00 00 00 give 128.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A null object and an OID that cannot be built both count as no match, so callers need no check
// of their own. The 1 makes OBJ_txt2obj accept numeric form only, not names.
bool oid_is(const ASN1_OBJECT* obj, const char* dotted) {
  if (obj == nullptr) return false;
  ObjPtr want(OBJ_txt2obj(dotted, 1));
  return want && OBJ_cmp(obj, want.get()) == 0;
}

// A file opened for reading: a regular file (never a FIFO or device, which could block or never end).
struct OpenedFile {
  // Parsing and hashing both read through this one descriptor, so a path that is replaced
  // meanwhile does not switch them to another file.
  UniqueFd fd;
  uint64_t size = 0;
};

Result<OpenedFile> open_regular(const std::string& path) {
  // c_str() would end at the first NUL and open a different, shorter path than the caller named.
  if (path.find('\0') != std::string::npos) return fail_code(E_INVALIDARG);
  // O_NONBLOCK keeps open() itself from waiting on a FIFO without a writer, which would happen
  // before the type check below could run. O_NOCTTY stops a terminal from becoming the controlling
  // one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return fail_code(HRESULT_FILE_NOT_FOUND);
    if (errno == EACCES || errno == EPERM) return fail_code(HRESULT_ACCESS_DENIED);
    return fail(trust_error(CRYPT_E_FILE_ERROR).with_cause(Error::from_errno(errno, "open")));
  }
  struct stat st {};
  // The type and size come from the open descriptor and not from the path, so they describe the
  // very file that is read later.
  if (::fstat(fd.get(), &st) != 0)
    return fail(trust_error(CRYPT_E_FILE_ERROR).with_cause(Error::from_errno(errno, "stat")));
  if (!S_ISREG(st.st_mode)) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  return OpenedFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Reads exactly `len` bytes at `offset`; a short file is a file error.
Status read_at(int fd, uint64_t offset, unsigned char* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    // pread leaves the file position alone, so the headers, the table and the image can be read in
    // any order through one descriptor. It may return fewer bytes than asked, hence the loop.
    ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(trust_error(CRYPT_E_FILE_ERROR).with_cause(Error::from_errno(errno, "read")));
    // Zero means the end of the file came before `len` bytes, for instance because the file shrank
    // after its size was taken. Without this exit the loop would not end.
    if (n == 0) return fail_code(CRYPT_E_FILE_ERROR);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Where the parts of a PE file that the image hash skips are.
struct PeLayout {
  uint64_t file_size = 0;
  uint64_t checksum_offset = 0;      // 4 bytes
  uint64_t security_dir_offset = 0;  // 8 bytes: the certificate table's offset and size
  uint64_t table_offset = 0;
  uint64_t table_size = 0;
};

// Walks from the DOS header to the optional header and checks each offset against the file size
// before reading there. Only the position of the certificate table is recorded; whether it is
// sensible is left to check_table_bounds, so an unsigned image parses successfully.
Result<PeLayout> parse_pe(int fd, uint64_t size) {
  PeLayout pe;
  pe.file_size = size;
  if (size < 64) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  unsigned char dos[64];
  TRY(read_at(fd, 0, dos, sizeof dos));
  if (dos[0] != 'M' || dos[1] != 'Z') return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  // The last four bytes of the DOS header hold the offset of the PE header. Held in 64 bits, the
  // 32-bit value cannot wrap when the sizes below are added to it.
  uint64_t nt = le32(dos + 0x3C);
  // Signature (4), file header (20), then the optional header.
  if (nt < 64 || nt + 24 > size) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  unsigned char head[24];
  TRY(read_at(fd, nt, head, sizeof head));
  if (std::memcmp(head, "PE\0\0", 4) != 0) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  // The size of the optional header lies 16 bytes into the file header, which follows the 4-byte
  // signature.
  uint64_t optional_size = le16(head + 4 + 16);
  uint64_t opt = nt + 24;
  if (opt + 2 > size || optional_size < 2) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  unsigned char magic_bytes[2];
  TRY(read_at(fd, opt, magic_bytes, 2));
  uint16_t magic = le16(magic_bytes);
  // The two magics select the 32-bit and 64-bit header layouts, which differ in where the
  // directory count and the directories begin.
  uint64_t count_offset = 0, dirs_offset = 0;
  if (magic == 0x10b) {
    count_offset = 92;
    dirs_offset = 96;
  } else if (magic == 0x20b) {
    count_offset = 108;
    dirs_offset = 112;
  } else {
    return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  }
  // The optional header must hold the directory count and the fifth directory (the certificate table).
  uint64_t needed = dirs_offset + 5 * 8;
  // For the 64-bit layout `needed` is 112 + 40 = 152 bytes, for the 32-bit one 96 + 40 = 136. Both
  // the declared header size and the real file must cover them.
  if (optional_size < needed || opt + needed > size) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  std::vector<unsigned char> header(needed);
  TRY(read_at(fd, opt, header.data(), header.size()));
  // The certificate table is directory index 4, so a smaller count means that those eight bytes
  // are not a directory entry at all.
  if (le32(header.data() + count_offset) < 5) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  // The checksum is at offset 64 in both layouts. With the PE header at 128 and the 64-bit layout,
  // `opt` is 152, the checksum is at 216 and the certificate directory at 152 + 112 + 32 = 296.
  pe.checksum_offset = opt + 64;
  pe.security_dir_offset = opt + dirs_offset + 4 * 8;
  // Unlike the other directories, this one holds a plain file offset and not an address in the
  // loaded image, so it is used for reading without translation.
  pe.table_offset = le32(header.data() + dirs_offset + 4 * 8);
  pe.table_size = le32(header.data() + dirs_offset + 4 * 8 + 4);
  return pe;
}

// The certificate table of a signed image: after the headers the hash skips, and ending the file, so that
// no byte of the file is left out of both the hash and the signature.
Status check_table_bounds(const PeLayout& pe) {
  // Both fields zero is how an unsigned image looks, so it gets the no-signature code and not a
  // format error.
  if (pe.table_offset == 0 && pe.table_size == 0) return fail_code(TRUST_E_NOSIGNATURE);
  if (pe.table_size < 8) return fail_code(TRUST_E_NOSIGNATURE);
  // The table must start behind its own directory entry. Otherwise the last range that image_hash
  // reads would run backwards and be skipped.
  if (pe.table_offset < pe.security_dir_offset + 8) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  // The offset is compared first so that the subtraction cannot wrap. In a file of 10000 bytes a
  // table at 8992 must be exactly 1008 bytes long.
  if (pe.table_offset > pe.file_size || pe.table_size != pe.file_size - pe.table_offset)
    return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  return {};
}

// The certificate table's first entry: a PKCS #7 SignedData, read whole with the table's padding.
struct SignatureBlob {
  std::string bytes;  // the entry's content, then the padding up to the table's end
  size_t entry = 0;   // the length of the entry's content
};

// The entry, padded to 8 bytes, must be the whole table: a second entry or anything appended would be
// covered by neither the image hash nor the signature.
Result<SignatureBlob> read_signature_blob(int fd, const PeLayout& pe) {
  TRY(check_table_bounds(pe));
  unsigned char entry[8];
  TRY(read_at(fd, pe.table_offset, entry, sizeof entry));
  // The entry's length includes this 8-byte header, which is why 8 is the smallest value accepted
  // and why 8 is subtracted for the content.
  uint64_t length = le32(entry);
  uint16_t revision = le16(entry + 4);
  uint16_t type = le16(entry + 6);
  if (length < 8 || length > pe.table_size) return fail_code(TRUST_E_NOSIGNATURE);
  if ((revision != kWinCertRevision2 && revision != kWinCertRevision1) || type != kWinCertTypePkcsSignedData)
    return fail_code(TRUST_E_NOSIGNATURE);
  // A length of 1001 rounds up to 1008, so the table must be 1008 bytes; the content is then 993
  // bytes, followed by 7 of padding.
  if (((length + 7) & ~uint64_t(7)) != pe.table_size) return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  // This has to come after the rounding check and before the allocation: together they hold the
  // buffer, which is sized from the table and not from the entry, to 4 MiB.
  if (length - 8 > kMaxSignatureSize) return fail_code(HRESULT_FILE_TOO_LARGE);
  SignatureBlob blob{std::string(pe.table_size - 8, '\0'), static_cast<size_t>(length - 8)};
  TRY(read_at(fd, pe.table_offset + 8, reinterpret_cast<unsigned char*>(blob.bytes.data()),
              blob.bytes.size()));
  return blob;
}

// A digest algorithm Authenticode allows. SHA-1 is not one: chosen-prefix collisions are practical, so
// a SHA-1 digest or signature proves nothing about the image.
const EVP_MD* allowed_digest(int nid) {
  // A null result means refused. Callers turn it into an error or skip the timestamp, and an OID
  // unknown to OpenSSL ends up here as well.
  switch (nid) {
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Hashes the image up to the certificate table, leaving out the checksum and the table's directory
// entry, since signing a file changes both. The ranges are in order only once check_table_bounds
// has passed, which read_signature_blob sees to before verify_file calls this.
Result<std::string> image_hash(int fd, const PeLayout& pe, const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail_code(NTE_BAD_ALGID);
  struct Range {
    uint64_t from, to;
  };
  // With the checksum at 216, the directory entry at 296 and the table at 4096, the hashed ranges
  // are 0 to 216, 220 to 296 and 304 to 4096, the ends excluded.
  const std::array<Range, 3> ranges{{{0, pe.checksum_offset},
                                     {pe.checksum_offset + 4, pe.security_dir_offset},
                                     {pe.security_dir_offset + 8, pe.table_offset}}};
  std::vector<unsigned char> buffer(kReadChunk);
  for (const auto& r : ranges) {
    for (uint64_t at = r.from; at < r.to;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), r.to - at));
      TRY(read_at(fd, at, buffer.data(), n));
      EVP_DigestUpdate(ctx.get(), buffer.data(), n);
      at += n;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// The parsed signature of a file.
struct Signature {
  Pkcs7Ptr p7;
  // It points into the heap object behind `p7`, so it stays valid when a Signature is moved and
  // dies with the last owner of that object.
  PKCS7_SIGNER_INFO* signer = nullptr;  // the first signer, owned by p7
  std::string content;                  // the SpcIndirectDataContent's DER
  // verify_signer hashes only what follows these octets, while signed_image_digest decodes the
  // whole DER, so both views are kept from one copy.
  size_t content_header = 0;            // length of its tag and length octets
};

// Checks only the form of the message. A Signature returned from here proves nothing until
// verify_signer and verify_chain have passed, but its signer and issuer_and_serial are known to be
// non-null.
Result<Signature> parse_signature(const SignatureBlob& blob) {
  Signature sig;
  const auto* start = reinterpret_cast<const unsigned char*>(blob.bytes.data());
  const auto* p = start;
  // The decoder moves `p` past the DER it consumed, so `p - start` is the true length of the
  // signature, whatever the entry claimed.
  sig.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.entry)));
  if (!sig.p7) return fail_code(CRYPT_E_ASN1_BADTAG);
  // Behind the signature, to the table's end, only padding: at most 7 zero bytes (whether the entry's
  // length counts them or not). Anything else would be covered by nothing.
  const std::string_view rest = std::string_view(blob.bytes).substr(static_cast<size_t>(p - start));
  // With 993 bytes of DER in a 1000-byte buffer, 7 bytes remain and must be zero; 8 or more would
  // be more than alignment can need.
  if (rest.size() >= 8 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; }))
    return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);
  if (!PKCS7_type_is_signed(sig.p7.get()) || sig.p7->d.sign == nullptr) return fail_code(TRUST_E_NOSIGNATURE);
  PKCS7* inner = sig.p7->d.sign->contents;
  if (inner == nullptr || !oid_is(inner->type, kSpcIndirectDataOid)) return fail_code(TRUST_E_NOSIGNATURE);
  // The content type is not one PKCS #7 defines itself, so OpenSSL keeps the content as a generic
  // value.
  ASN1_TYPE* other = inner->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr)
    return fail_code(TRUST_E_NOSIGNATURE);
  // For a SEQUENCE, OpenSSL stores the complete encoding, tag and length included, not just the
  // body.
  sig.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(other->value.sequence)),
                     static_cast<size_t>(ASN1_STRING_length(other->value.sequence)));
  const auto* q = reinterpret_cast<const unsigned char*>(sig.content.data());
  long body = 0;
  int tag = 0, cls = 0;
  // Moves `q` to the first body byte; bit 0x80 in the result marks a decoding error. A header of
  // 30 81 A0 gives a content_header of 3.
  int ret = ASN1_get_object(&q, &body, &tag, &cls, static_cast<long>(sig.content.size()));
  if ((ret & 0x80) != 0 || tag != V_ASN1_SEQUENCE) return fail_code(CRYPT_E_ASN1_BADTAG);
  sig.content_header = static_cast<size_t>(q - reinterpret_cast<const unsigned char*>(sig.content.data()));
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(sig.p7.get());
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return fail_code(TRUST_E_NOSIGNATURE);
  // The signer's certificate, usage and timestamp checks all work on this first entry; further
  // signers are not looked at during verification.
  sig.signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  if (sig.signer->issuer_and_serial == nullptr) return fail_code(TRUST_E_NO_SIGNER_CERT);
  return sig;
}

// The image digest the signature carries: SpcIndirectDataContent { SpcAttributeTypeAndOptionalValue
// (of type SPC_PE_IMAGE_DATA), DigestInfo }.
struct SignedDigest {
  const EVP_MD* md = nullptr;
  std::string digest;
};

// Reads the digest the signature claims for the image. The claim is bound to the signer only
// later, when verify_signer hashes the same content.
Result<SignedDigest> signed_image_digest(const Signature& sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(sig.content.data());
  AnySeqPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(sig.content.size())));
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 2) return fail_code(CRYPT_E_ASN1_BADTAG);
  ASN1_TYPE* data = sk_ASN1_TYPE_value(seq.get(), 0);
  ASN1_TYPE* info = sk_ASN1_TYPE_value(seq.get(), 1);
  if (data->type != V_ASN1_SEQUENCE || info->type != V_ASN1_SEQUENCE) return fail_code(CRYPT_E_ASN1_BADTAG);

  const unsigned char* d = ASN1_STRING_get0_data(data->value.sequence);
  AnySeqPtr attribute(d2i_ASN1_SEQUENCE_ANY(nullptr, &d, ASN1_STRING_length(data->value.sequence)));
  // The attribute's value is optional, so one element is enough, and only its type is examined
  // here.
  if (!attribute || sk_ASN1_TYPE_num(attribute.get()) < 1) return fail_code(CRYPT_E_ASN1_BADTAG);
  ASN1_TYPE* type = sk_ASN1_TYPE_value(attribute.get(), 0);
  if (type->type != V_ASN1_OBJECT || !oid_is(type->value.object, kSpcPeImageDataOid))
    return fail_code(TRUST_E_SUBJECT_FORM_UNKNOWN);

  const unsigned char* i = ASN1_STRING_get0_data(info->value.sequence);
  // X509_SIG has the same shape as a DigestInfo, an algorithm followed by an octet string, so its
  // decoder serves here.
  SigPtr digest_info(d2i_X509_SIG(nullptr, &i, ASN1_STRING_length(info->value.sequence)));
  if (!digest_info) return fail_code(CRYPT_E_ASN1_BADTAG);
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(digest_info.get(), &algorithm, &digest);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  SignedDigest out;
  // The signature itself picks the algorithm image_hash will use, so this is the point where a
  // weak one has to be turned away.
  out.md = allowed_digest(OBJ_obj2nid(oid));
  if (out.md == nullptr) return fail_code(NTE_BAD_ALGID);
  out.digest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                    static_cast<size_t>(ASN1_STRING_length(digest)));
  return out;
}

// The lengths are compared first because CRYPTO_memcmp reads `b_len` bytes from both sides. A
// digest of the wrong length is therefore a mismatch and not an overread.
bool same_bytes(const std::string& a, const unsigned char* b, size_t b_len) {
  return a.size() == b_len && CRYPTO_memcmp(a.data(), b, b_len) == 0;
}

// The signer's certificate, found in the signature by issuer and serial number.
X509* find_signer_cert(const Signature& sig) {
  STACK_OF(X509)* certs = sig.p7->d.sign->cert;
  // The result is borrowed from the message and must not be freed. Null means that the message
  // carries no matching certificate.
  if (certs == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(certs, sig.signer->issuer_and_serial->issuer,
                                        sig.signer->issuer_and_serial->serial);
}

// messageDigest and contentType attributes, then the signature over the signed attributes.
Status verify_signer(const Signature& sig, X509* cert) {
  // Binds the content to the key in two steps: the hash of the content must equal the
  // messageDigest attribute, and the key's signature must cover the attributes. Either step alone
  // would leave the image digest unproven. Whether the certificate deserves trust is not decided
  // here.
  PKCS7_SIGNER_INFO* si = sig.signer;
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(si);
  if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) == 0)
    return fail_code(CRYPT_E_ATTRIBUTES_MISSING);
  ASN1_TYPE* content_type = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
  if (content_type == nullptr) return fail_code(CRYPT_E_ATTRIBUTES_MISSING);
  // The signed type must match the type found in the message, or signed attributes made for
  // another kind of content could be reused with this one.
  if (content_type->type != V_ASN1_OBJECT || !oid_is(content_type->value.object, kSpcIndirectDataOid))
    return fail_code(TRUST_E_BAD_DIGEST);
  ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(attributes);
  if (message_digest == nullptr) return fail_code(CRYPT_E_ATTRIBUTES_MISSING);

  const int digest_nid = OBJ_obj2nid(si->digest_alg->algorithm);
  const EVP_MD* md = allowed_digest(digest_nid);
  if (md == nullptr) return fail_code(NTE_BAD_ALGID);
  // A signature algorithm that names its digest (sha1WithRSAEncryption, ecdsa-with-SHA1, ...) must name
  // the same one.
  int signature_digest = NID_undef, key_type = NID_undef;
  // A plain key algorithm such as rsaEncryption is not in OpenSSL's signature table, so the lookup
  // fails and the check is passed over. sha256WithRSAEncryption yields SHA-256 and must meet a
  // SHA-256 digest_alg.
  if (OBJ_find_sigid_algs(OBJ_obj2nid(si->digest_enc_alg->algorithm), &signature_digest, &key_type) == 1 &&
      signature_digest != NID_undef && signature_digest != digest_nid)
    return fail_code(NTE_BAD_ALGID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // PKCS #7 hashes the content without its tag and length octets; including them would give a
  // different digest for a valid signature.
  const unsigned char* body = reinterpret_cast<const unsigned char*>(sig.content.data()) + sig.content_header;
  if (EVP_Digest(body, sig.content.size() - sig.content_header, digest, &len, md, nullptr) != 1)
    return fail_code(NTE_BAD_ALGID);
  if (!same_bytes(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(message_digest)),
                              static_cast<size_t>(ASN1_STRING_length(message_digest))),
                  digest, len))
    return fail_code(CRYPT_E_HASH_VALUE);

  // The signature covers the signed attributes encoded as a SET OF.
  unsigned char* encoded = nullptr;
  // Inside the message the attributes carry a context tag in place of the SET tag, so the stored
  // bytes would not verify and the list is encoded again.
  int encoded_len =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  const OpensslBytes encoded_owner(encoded);
  if (encoded_len <= 0) return fail_code(CRYPT_E_ASN1_BADTAG);
  // The key is borrowed from the certificate and is not freed here. It is null when OpenSSL cannot
  // decode the key.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (key == nullptr || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1)
    return fail_code(NTE_BAD_SIGNATURE);
  if (EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(si->enc_digest),
                       static_cast<size_t>(ASN1_STRING_length(si->enc_digest)), encoded,
                       static_cast<size_t>(encoded_len)) != 1)
    return fail_code(NTE_BAD_SIGNATURE);
  return {};
}

// Code signing among the signer's extended key usages (required), digital signature among its key
// usages (when listed).
Status check_leaf_usage(X509* cert) {
  // OpenSSL returns all bits set when the extension is absent, so the flag has to be tested as
  // well; the code signing bit alone would accept a certificate without the extension. A leaf
  // listing only the any-usage OID is refused.
  uint32_t xku = X509_get_extended_key_usage(cert);
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) || !(xku & XKU_CODE_SIGN))
    return fail_code(CERT_E_WRONG_USAGE);
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
    return fail_code(CERT_E_WRONG_USAGE);
  return {};
}

// Builds a fresh store on each call, so a changed roots file takes effect at the next
// verification. A missing file gives an empty store and no error.
Result<StorePtr> load_roots() {
  StorePtr store(X509_STORE_new());
  if (!store) return fail_code(TRUST_E_FAIL);
  // At least 80 bits of security in every key and certificate signature of a chain (the signer's and a
  // timestamp's): no SHA-1 or MD5 certificate signatures, no RSA keys below 1024 bits.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_get0_param(store.get()), 1);
  std::filesystem::path path = codesign_roots_path();
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined is treated like
  // a missing file.
  if (std::filesystem::exists(path, ec)) {
    // A store that cannot be read trusts nothing; the chain check then reports the untrusted root.
    (void)X509_STORE_load_file(store.get(), path.c_str());
  }
  return store;
}

// Folds OpenSSL's many reasons into the few Windows codes. With an empty store, a chain that
// includes its own self-signed root gives CERT_E_UNTRUSTEDROOT, while one whose issuer is simply
// not found falls to the default, CERT_E_CHAINING.
uint32_t chain_error_code(int verify_error) {
  switch (verify_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_E_ROLE;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_E_WRONG_USAGE;
    default:
      return CERT_E_CHAINING;
  }
}

// The time of a valid RFC 3161 timestamp over this signature's value, if it carries one.
std::optional<time_t> timestamp_time(const Signature& sig, X509_STORE* roots) {
  // The attribute list may be null; OpenSSL then reports a count of -1 and the loop does not run.
  // A token that fails any check is skipped, not reported, and the first one to pass supplies the
  // time.
  STACK_OF(X509_ATTRIBUTE)* unsigned_attributes = sig.signer->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(unsigned_attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(unsigned_attributes, i);
    if (!oid_is(X509_ATTRIBUTE_get0_object(attribute), kRfc3161TimestampOid)) continue;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
    const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value->value.sequence)));
    if (!token || !PKCS7_type_is_signed(token.get())) continue;
    // A timestamp signed over a SHA-1 digest proves no time.
    STACK_OF(PKCS7_SIGNER_INFO)* token_signers = PKCS7_get_signer_info(token.get());
    if (sk_PKCS7_SIGNER_INFO_num(token_signers) < 1 ||
        allowed_digest(OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(token_signers, 0)->digest_alg->algorithm)) ==
            nullptr)
      continue;

    TsVerifyPtr ctx(TS_VERIFY_CTX_new());
    // The verify context takes over one reference to the store and drops it when freed. Without
    // the extra reference, the caller's store would be gone before verify_chain uses it.
    if (!ctx || X509_STORE_up_ref(roots) != 1) continue;
    TS_VERIFY_CTX_set_store(ctx.get(), roots);
    // The stamped data is the signature value, which ties the time to this one signature. The BIO
    // belongs to the context once it is set.
    BIO* data = BIO_new_mem_buf(ASN1_STRING_get0_data(sig.signer->enc_digest),
                                ASN1_STRING_length(sig.signer->enc_digest));
    if (data == nullptr) continue;
    TS_VERIFY_CTX_set_data(ctx.get(), data);
    // Checks the token's version, its own signature and certificate chain against the roots, and
    // its imprint against the hash of the data above.
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) continue;

    TstInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) continue;
    const X509_ALGOR* imprint = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    // The imprint has its own algorithm, separate from the signer's digest tested earlier, so it
    // needs the same test.
    if (allowed_digest(OBJ_obj2nid(imprint->algorithm)) == nullptr) continue;
    std::tm tm{};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &tm) != 1) continue;
    // The broken-down time is in UTC; mktime would shift it by the local time zone.
    return timegm(&tm);
  }
  return std::nullopt;
}

// Needs the timestamp before the chain check, because it decides the moment at which the
// certificates must be valid.
Status verify_chain(const Signature& sig, X509* cert) {
  ASSIGN_OR_RETURN(StorePtr roots, load_roots());
  std::optional<time_t> at = timestamp_time(sig, roots.get());
  // Rejected tokens or a failed roots load may leave entries in the thread's OpenSSL error queue;
  // they are not failures of this verification.
  ERR_clear_error();

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), cert, sig.p7->d.sign->cert) != 1)
    return fail_code(TRUST_E_FAIL);
  // A certificate that expired last year still passes if the timestamp falls within its validity.
  // Without a timestamp the current time applies.
  if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
  if (X509_verify_cert(ctx.get()) != 1)
    return fail_code(chain_error_code(X509_STORE_CTX_get_error(ctx.get())));

  // Certificate authorities below the root that name their usages must allow code signing.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  // Index 0 is the signer, already covered by check_leaf_usage, and the last index is the root. A
  // chain of signer, intermediate and root has 3 entries, so only index 1 is visited.
  for (int i = 1; i + 1 < sk_X509_num(chain); ++i) {
    X509* ca = sk_X509_value(chain, i);
    if (!(X509_get_extension_flags(ca) & EXFLAG_XKUSAGE)) continue;
    uint32_t xku = X509_get_extended_key_usage(ca);
    if (!(xku & (XKU_CODE_SIGN | XKU_ANYEKU))) return fail_code(CERT_E_WRONG_USAGE);
  }
  return {};
}

// What remains of a successful check. It holds parsed data only; the file is closed by the time a
// caller gets it.
struct Verified {
  PeLayout pe;
  Signature sig;
};

// Runs the whole check, so its order also decides which code a file with several defects reports:
// an altered image gives TRUST_E_BAD_DIGEST even if its certificate has expired too.
Result<Verified> verify_file(const std::string& path) {
  ASSIGN_OR_RETURN(OpenedFile file, open_regular(path));
  ASSIGN_OR_RETURN(PeLayout pe, parse_pe(file.fd.get(), file.size));
  ASSIGN_OR_RETURN(SignatureBlob blob, read_signature_blob(file.fd.get(), pe));
  ASSIGN_OR_RETURN(Signature sig, parse_signature(blob));
  ASSIGN_OR_RETURN(SignedDigest signed_digest, signed_image_digest(sig));
  // Relies on read_signature_blob having checked the table's bounds, and on signed_image_digest
  // having returned an allowed, non-null algorithm.
  ASSIGN_OR_RETURN(std::string actual, image_hash(file.fd.get(), pe, signed_digest.md));
  if (!same_bytes(signed_digest.digest, reinterpret_cast<const unsigned char*>(actual.data()), actual.size()))
    return fail_code(TRUST_E_BAD_DIGEST);
  X509* cert = find_signer_cert(sig);
  if (cert == nullptr) return fail_code(TRUST_E_NO_SIGNER_CERT);
  TRY(verify_signer(sig, cert));
  TRY(check_leaf_usage(cert));
  TRY(verify_chain(sig, cert));
  return Verified{pe, std::move(sig)};
}

// Goes up for each state WinVerifyTrustEx allocates and down when it is closed. It is atomic
// because calls may come from several threads.
std::atomic<int> g_open_states{0};

// With `out` null, OpenSSL allocates the buffer itself and take_bytes frees it; a failed encoding
// comes back as an empty string.
std::string der_of_name(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int len = i2d_X509_NAME(name, &out);
  return take_bytes(out, len);
}

// The encoding includes tag and length, as CertFindCertificateInStore expects when it decodes the
// number again.
std::string der_of_integer(const ASN1_INTEGER* value) {
  unsigned char* out = nullptr;
  const int len = i2d_ASN1_INTEGER(value, &out);
  return take_bytes(out, len);
}

std::string utf8_of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  const int len = ASN1_STRING_to_UTF8(&out, value);
  return take_bytes(out, len);
}

}  // namespace

// Allocated for a failed verification as well; `verified` is then empty.
struct TrustState {
  std::optional<Verified> verified;
};

struct CryptMsgData {
  Signature sig;
};

struct CertStoreData {
  // `certs` is a bare pointer into this message, so the shared owner is what keeps it from
  // dangling after the caller drops the message handle.
  std::shared_ptr<CryptMsgData> owner;  // the certificates live in the message
  STACK_OF(X509) * certs = nullptr;
};

struct CertContextData {
  // Holds its own reference to the certificate, so a context can outlive the store and message it
  // came from.
  X509Ptr cert;
};

std::string trust_error_text(uint32_t code) {
  switch (code) {
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
      return "The form specified for the subject is not one supported or known by the specified trust "
             "provider.";
    case TRUST_E_NOSIGNATURE:
      return "No signature was present in the subject.";
    case CERT_E_EXPIRED:
      return "A required certificate is not within its validity period when verifying against the current "
             "system clock or the timestamp in the signed file.";
    case CERT_E_ROLE:
      return "A certificate that can only be used as an end-entity is being used as a CA or vice versa.";
    case CERT_E_UNTRUSTEDROOT:
      return "A certificate chain processed, but terminated in a root certificate which is not trusted by "
             "the trust provider.";
    case CERT_E_CHAINING:
      return "A certificate chain could not be built to a trusted root authority.";
    case TRUST_E_FAIL:
      return "Generic trust failure.";
    case CERT_E_WRONG_USAGE:
      return "The certificate is not valid for the requested usage.";
    case TRUST_E_NO_SIGNER_CERT:
      return "The certificate for the signer of the message is invalid or not found.";
    case TRUST_E_CERT_SIGNATURE:
      return "The signature of the certificate cannot be verified.";
    case TRUST_E_BAD_DIGEST:
      return "The digital signature of the object did not verify.";
    case NTE_BAD_SIGNATURE:
      return "Invalid Signature.";
    case NTE_BAD_ALGID:
      return "Invalid algorithm specified.";
    case CRYPT_E_HASH_VALUE:
      return "The hash value is not correct.";
    case CRYPT_E_ATTRIBUTES_MISSING:
      return "The cryptographic message does not contain all of the requested attributes.";
    case CRYPT_E_FILE_ERROR:
      return "An error occurred while reading or writing to a file.";
    case CRYPT_E_NOT_FOUND:
      return "Cannot find object or property.";
    case CRYPT_E_NO_MATCH:
      return "Cannot find the requested object.";
    case CRYPT_E_ASN1_BADTAG:
      return "ASN1 bad tag value met.";
    case E_INVALIDARG:
      return "The parameter is incorrect.";
    case HRESULT_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case HRESULT_ACCESS_DENIED:
      return "Access is denied.";
    case HRESULT_FILE_TOO_LARGE:
      return "The file size exceeds the limit allowed and cannot be saved.";
    default:
      // Pads to eight digits: 0x1234 becomes "Unknown error 0x00001234".
      return fmt::format("Unknown error 0x{:08X}", code);
  }
}

// Codes without a case of their own are InvalidData, as they mostly describe the file's content.
Error trust_error(uint32_t code) {
  ErrorKind kind = ErrorKind::InvalidData;
  if (code == HRESULT_FILE_NOT_FOUND) kind = ErrorKind::NotFound;
  if (code == HRESULT_ACCESS_DENIED) kind = ErrorKind::PermissionDenied;
  if (code == E_INVALIDARG) kind = ErrorKind::InvalidInput;
  if (code == CRYPT_E_FILE_ERROR) kind = ErrorKind::Io;
  // The code is kept as a signed int, so values with the top bit set turn negative: 0x80000001 is
  // stored as -2147483647. WinVerifyTrustEx casts it back to the same 32 bits.
  return Error(kind, trust_error_text(code)).with_os_code(static_cast<int>(code));
}

// A variable that is set but empty counts as unset and leaves the default below the platform root
// in force.
std::filesystem::path codesign_roots_path() {
  EnvVar setting = env_var("TOLVANE_CODESIGN_ROOTS");
  if (setting.is_set() && !setting.value.empty()) return setting.value;
  return platform_root() / "trust" / "codesign-roots.pem";
}

// A call with WTD_STATEACTION_VERIFY leaves a heap state in `data`, whether the file passed or
// not, and needs a later WTD_STATEACTION_CLOSE to free it. WTD_STATEACTION_IGNORE gives the same
// answer and leaves no state.
uint32_t WinVerifyTrustEx(WinTrustData& data) {
  // Handled before the parameter checks, so closing works whatever the other fields hold. The
  // pointer is cleared, which makes a second close do nothing.
  if (data.state_action == WTD_STATEACTION_CLOSE) {
    if (data.state != nullptr) {
      delete data.state;
      data.state = nullptr;
      g_open_states.fetch_sub(1);
    }
    return TRUST_SUCCESS;
  }
  // Refused calls return before any state is allocated and leave the counter alone.
  if (data.union_choice != WTD_CHOICE_FILE || data.file == nullptr || data.ui_choice != WTD_UI_NONE ||
      (data.state_action != WTD_STATEACTION_VERIFY && data.state_action != WTD_STATEACTION_IGNORE))
    return E_INVALIDARG;
  auto verified = verify_file(data.file->path);
  if (data.state_action == WTD_STATEACTION_VERIFY) {
    auto* state = new TrustState;
    // Moving out the value leaves `verified` still holding a result, so the test below still tells
    // success from failure.
    if (verified) state->verified.emplace(std::move(*verified));
    data.state = state;
    g_open_states.fetch_add(1);
  }
  // An error that carries no code of its own is reported as the generic trust failure.
  if (!verified)
    return static_cast<uint32_t>(verified.error().os_code().value_or(static_cast<int>(TRUST_E_FAIL)));
  return TRUST_SUCCESS;
}

int open_trust_states() {
  return g_open_states.load();
}

// Only parses the signature: neither the image digest nor the signer or chain is checked, so the
// result names who claims to have signed and is no proof of it.
Result<QueriedObject> CryptQueryObject(const std::string& path) {
  auto query = [&]() -> Result<Signature> {
    // Errors from opening the file pass through unchanged, so a missing file stays distinct from
    // an unsigned one. Failures in the later steps all become CRYPT_E_NO_MATCH.
    ASSIGN_OR_RETURN(OpenedFile file, open_regular(path));
    auto pe = parse_pe(file.fd.get(), file.size);
    if (!pe) return fail_code(CRYPT_E_NO_MATCH);
    auto blob = read_signature_blob(file.fd.get(), *pe);
    if (!blob) return fail_code(CRYPT_E_NO_MATCH);
    auto sig = parse_signature(*blob);
    if (!sig) return fail_code(CRYPT_E_NO_MATCH);
    return std::move(*sig);
  };
  ASSIGN_OR_RETURN(Signature sig, query());
  auto msg = std::make_shared<CryptMsgData>(CryptMsgData{std::move(sig)});
  auto store = std::make_shared<CertStoreData>();
  store->owner = msg;
  // Taken after the signature has moved into the shared message, whose lifetime `owner` extends.
  // It is null when the message carries no certificates.
  store->certs = msg->sig.p7->d.sign->cert;
  return QueriedObject{CryptMsg(msg), CertStore(store)};
}

Result<CertInfo> CryptMsgGetParam(const CryptMsg& msg, uint32_t param_type, uint32_t index) {
  if (msg.get() == nullptr || param_type != CMSG_SIGNER_CERT_INFO_PARAM) return fail_code(E_INVALIDARG);
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(msg.get()->sig.p7.get());
  // The index is compared as unsigned against the signer count, so with one signer only index 0 is
  // accepted.
  if (signers == nullptr || index >= static_cast<uint32_t>(sk_PKCS7_SIGNER_INFO_num(signers)))
    return fail_code(CRYPT_E_NOT_FOUND);
  PKCS7_ISSUER_AND_SERIAL* ias =
      sk_PKCS7_SIGNER_INFO_value(signers, static_cast<int>(index))->issuer_and_serial;
  if (ias == nullptr) return fail_code(CRYPT_E_NOT_FOUND);
  // Both values are returned as DER, the form in which CertFindCertificateInStore takes them to
  // look up the signer's certificate.
  return CertInfo{der_of_name(ias->issuer), der_of_integer(ias->serial)};
}

// Decodes the DER pair again and searches the message's certificates for it. A name or number that
// does not decode is reported as not found, like a pair without a match.
Result<CertContext> CertFindCertificateInStore(const CertStore& store, const CertInfo& info) {
  if (store.get() == nullptr) return fail_code(E_INVALIDARG);
  const auto* n = reinterpret_cast<const unsigned char*>(info.issuer.data());
  NamePtr issuer(d2i_X509_NAME(nullptr, &n, static_cast<long>(info.issuer.size())));
  const auto* s = reinterpret_cast<const unsigned char*>(info.serial_number.data());
  IntegerPtr serial(d2i_ASN1_INTEGER(nullptr, &s, static_cast<long>(info.serial_number.size())));
  if (!issuer || !serial || store.get()->certs == nullptr) return fail_code(CRYPT_E_NOT_FOUND);
  X509* found = X509_find_by_issuer_and_serial(store.get()->certs, issuer.get(), serial.get());
  // The search returns a borrowed pointer. The added reference is what the context's handle later
  // releases; without it the certificate would be freed twice.
  if (found == nullptr || X509_up_ref(found) != 1) return fail_code(CRYPT_E_NOT_FOUND);
  auto data = std::make_shared<CertContextData>();
  data->cert.reset(found);
  return CertContext(std::move(data));
}

std::string CertGetNameString(const CertContext& cert) {
  if (cert.get() == nullptr) return {};
  X509* x = cert.get()->cert.get();
  const X509_NAME* subject = X509_get_subject_name(x);
  // The order is the preference: a subject with both a common name and an organization yields the
  // common name. The first attribute present is final, even if its conversion fails and gives an
  // empty string.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    // Starting from -1 searches from the beginning, so the first of several equal attributes is
    // used.
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) continue;
    return utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  }
  // Reached when the subject has none of the four attributes. The decoded list is a new object
  // owned here, and null when the extension is absent, which the loop condition tests.
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_EMAIL) return utf8_of(name->d.rfc822Name);
  }
  return {};
}

}  // namespace tolvane::win
