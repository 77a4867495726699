// Numeric error codes.
//
// 571xxx-574xxx are the database codes that the key-database plug-in raises
// (see docs/errors.md). 579xxx is the toolkit layer's own range: DER, ASN.1
// objects, records, crypto and library loading.
#ifndef ZEF_ZEFERRORS_H
#define ZEF_ZEFERRORS_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

namespace zef_err {

// Database codes.
constexpr long kInvalidArgument = 571002;        // 0x8B67A
constexpr long kNoWriteAccess = 571004;          // 0x8B67C
constexpr long kNoHash = 572006;                 // 0x8BA66
constexpr long kFileNotOpen = 574002;            // 0x8C232
constexpr long kFileAlreadyOpen = 574003;        // 0x8C233
constexpr long kFileCreate = 574004;             // 0x8C234
constexpr long kFileDelete = 574005;             // 0x8C235
constexpr long kFileOpen = 574006;               // 0x8C236
constexpr long kFileClose = 574007;              // 0x8C237
constexpr long kFileRead = 574008;               // 0x8C238
constexpr long kFileWrite = 574009;              // 0x8C239
constexpr long kFileLocked = 574010;             // 0x8C23A
constexpr long kFileUnlock = 574011;             // 0x8C23B
constexpr long kRecordIDRollover = 574013;       // 0x8C23D
constexpr long kNoMatchingRecord = 574014;       // 0x8C23E
constexpr long kWrongPassword = 574016;          // 0x8C240
constexpr long kBadFile = 574017;                // 0x8C241
constexpr long kBadVersion = 574018;             // 0x8C242
constexpr long kBadContent = 574019;             // 0x8C243
constexpr long kDuplicateRecordID = 574020;      // 0x8C244
constexpr long kDuplicateLabel = 574021;         // 0x8C245
constexpr long kDuplicateSignature = 574022;     // 0x8C246
constexpr long kDuplicateUnsignedCert = 574023;  // 0x8C247
constexpr long kDuplicateIssuerSerial = 574024;  // 0x8C248
constexpr long kDuplicatePublicKey = 574025;     // 0x8C249
constexpr long kDuplicateUnsignedCRL = 574026;   // 0x8C24A
constexpr long kKeyTableDisabled = 574027;       // 0x8C24B
constexpr long kKeyPairTableDisabled = 574028;   // 0x8C24C
constexpr long kCRLTableDisabled = 574029;       // 0x8C24D
constexpr long kFileExists = 574030;             // 0x8C24E

// Toolkit codes (579xxx).
constexpr long kDERMalformed = 579001;     // truncated, over-long, indefinite or non-minimal DER
constexpr long kDERTooDeep = 579002;       // nesting beyond the reader's limit
constexpr long kDERTooLarge = 579003;      // an element larger than the reader accepts
constexpr long kASNWrongType = 579010;     // an object of another type than expected
constexpr long kASNBadValue = 579011;      // a value outside its range (record identifier ...)
constexpr long kASNMissing = 579012;       // a record lacks a part it needs (no certificate ...)
constexpr long kCrypto = 579020;           // a cryptographic operation failed
constexpr long kBadPassphrase = 579021;    // a private key or PKCS #12 file did not decrypt
constexpr long kPEM = 579022;              // PEM input without the expected block
constexpr long kLibraryLoad = 579030;      // a plug-in library could not be loaded
constexpr long kLibraryEntry = 579031;     // a loaded library registered no such entry
constexpr long kToolkitArgument = 579040;  // a toolkit call was given an unusable argument

}  // namespace zef_err

// A short text for a code ("wrong password", "file held by another process",
// ...), for one-line messages; "unknown error" for a code not listed above.
const char* zef_errorText(long code);

#pragma GCC visibility pop
#endif  // ZEF_ZEFERRORS_H
