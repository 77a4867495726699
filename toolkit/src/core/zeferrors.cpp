// Short texts of the error codes.
#include "zef/zeferrors.h"

namespace {

// Turns numeric error codes into short English texts by searching a constant table of code and
// text pairs. The lookup reads only constant data and allocates nothing, so it can be called at
// any time, also while another error is being handled. A code without an entry still gets a
// generic text.
struct ErrorText {
  long code;
  const char* text;
};

// The order of the entries does not affect the result as long as the codes differ; if two were
// equal, the first would win. A new code needs a line here, or it is reported as unknown.
const ErrorText kTexts[] = {
    {zef_err::kInvalidArgument, "invalid argument"},
    {zef_err::kNoWriteAccess, "database not open for writing"},
    {zef_err::kNoHash, "password hash cannot be computed"},
    {zef_err::kFileNotOpen, "file not open"},
    {zef_err::kFileAlreadyOpen, "file already open"},
    {zef_err::kFileCreate, "file cannot be created"},
    {zef_err::kFileDelete, "file cannot be deleted"},
    {zef_err::kFileOpen, "file cannot be opened"},
    {zef_err::kFileClose, "file cannot be closed"},
    {zef_err::kFileRead, "file cannot be read"},
    {zef_err::kFileWrite, "file cannot be written"},
    {zef_err::kFileLocked, "file held by another process"},
    {zef_err::kFileUnlock, "file cannot be unlocked"},
    {zef_err::kRecordIDRollover, "no record identifier left"},
    {zef_err::kNoMatchingRecord, "not found"},
    {zef_err::kWrongPassword, "wrong password"},
    {zef_err::kBadFile, "not a key database file of an accepted type"},
    {zef_err::kBadVersion, "unsupported file version"},
    {zef_err::kBadContent, "file content damaged or changed"},
    {zef_err::kDuplicateRecordID, "record identifier already in use"},
    {zef_err::kDuplicateLabel, "label already in use"},
    {zef_err::kDuplicateSignature, "signature already in the database"},
    {zef_err::kDuplicateUnsignedCert, "certificate already in the database"},
    {zef_err::kDuplicateIssuerSerial, "issuer and serial number already in the database"},
    {zef_err::kDuplicatePublicKey, "public key already in the database"},
    {zef_err::kDuplicateUnsignedCRL, "CRL already in the database"},
    {zef_err::kKeyTableDisabled, "key table not available"},
    {zef_err::kKeyPairTableDisabled, "key-pair table not available"},
    {zef_err::kCRLTableDisabled, "CRL table not available"},
    {zef_err::kFileExists, "file already exists"},
    {zef_err::kDERMalformed, "malformed DER"},
    {zef_err::kDERTooDeep, "DER nested too deeply"},
    {zef_err::kDERTooLarge, "DER element too large"},
    {zef_err::kASNWrongType, "object of the wrong type"},
    {zef_err::kASNBadValue, "value out of range"},
    {zef_err::kASNMissing, "record part missing"},
    {zef_err::kCrypto, "cryptographic operation failed"},
    {zef_err::kBadPassphrase, "wrong passphrase"},
    {zef_err::kPEM, "no PEM block of the expected kind"},
    {zef_err::kLibraryLoad, "library cannot be loaded"},
    {zef_err::kLibraryEntry, "library registered no such entry"},
    {zef_err::kToolkitArgument, "unusable argument"},
};

}  // namespace

// The result is never null and points to a string literal, so callers may keep it but must not
// free it.
const char* zef_errorText(long code) {
  // A linear scan suffices for a table this small, and it spares the codes from having to be
  // sorted or contiguous.
  for (const ErrorText& e : kTexts) {
    if (e.code == code) return e.text;
  }
  // Reached for any code the table lacks, so callers can print the result without a test.
  return "unknown error";
}
